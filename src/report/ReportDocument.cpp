/*
 * Lays out the compliance report as an A4 PDF with QPainter: a summary page with one table row per
 * sensor, then for each sensor its figures, a temperature chart, a humidity chart, an excursion
 * table and its alarm entries. A Pages object holds the vertical cursor y that every drawing
 * helper shares. Helpers draw at pages.y and advance it, and Pages breaks pages and stamps each
 * page's footer. Chart lines are thinned to at most four readings per pixel column, and excursions
 * and gaps are shaded as merged stretches. WriteReportPdf sets up a PDF/A-1b writer with XMP
 * metadata carrying the report id, then drives the pages, reporting progress and checking for
 * cancellation between sensors and at table page breaks.
 */
#include "ReportDocument.h"

#include "ReportRegister.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Page geometry in points (the writer's resolution is 72 dots per inch).
constexpr double PageWidth = 595;
// A4 is 595 by 842 points, so the text width is 511 points; the 48 points below Bottom hold the
// footer, whose rule sits at Bottom + 14 and whose text runs from Bottom + 18 to Bottom + 30.
constexpr double PageHeight = 842;
constexpr double Left = 42;
constexpr double Right = PageWidth - 42;
constexpr double Top = 46;
constexpr double Bottom = PageHeight - 48; // the footer lies below
constexpr double Width = Right - Left;
// Pixel columns of a chart: what the drawn line keeps of each one (first, lowest, highest,
// last), and how close two shaded stretches may come before they are drawn as one.
constexpr int ChartColumns = 800;

// The fills and line colours are shared by drawChart and the key under the charts in sensorPages,
// so the swatches match what the charts show.
const QColor Ink(0x20, 0x20, 0x20);
const QColor Rule(0xa0, 0xa0, 0xa0);
const QColor HeaderFill(0xe8, 0xec, 0xf2);
const QColor BandFill(0xd9, 0xee, 0xd6);
const QColor BandEdge(0x4c, 0x9a, 0x4a);
const QColor ExcursionFill(0xf6, 0xc9, 0xc4);
const QColor GapFill(0xd8, 0xd8, 0xd8);
const QColor TemperatureLine(0xc0, 0x39, 0x2b);
const QColor MoistureLine(0x1f, 0x5f, 0xa8);

// Minutes only, in the QDateTime's own time spec; used for the period bounds in the footer, the
// title and the summary.
QString dateTimeText(const QDateTime &t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Interprets epoch milliseconds as local time, to the second, for excursion start and end cells.
QString msText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Negative input is clamped to zero; seconds show only when there are no whole hours. Example: 3
// 725 000 ms gives s = 3725, h = 1, m = 2, so "1时02分"; 90 061 000 ms gives "1天1时01分".
QString durationText(qint64 ms)
{
    const qint64 s = std::max<qint64>(0, ms / 1000);
    const qint64 d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
    if (d > 0)
        return QStringLiteral("%1天%2时%3分").arg(d).arg(h).arg(m, 2, 10, QLatin1Char('0'));
    if (h > 0)
        return QStringLiteral("%1时%2分").arg(h).arg(m, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1分%2秒").arg(m).arg(sec, 2, 10, QLatin1Char('0'));
}

// A dash rather than 0 % when the reference duration is zero, so a sensor without data is not
// reported as wholly failing. Example: 0.98765 gives "98.77 %".
QString shareText(double share, qint64 coveredMs)
{
    if (coveredMs <= 0)
        return QStringLiteral("—");
    return QString::number(share * 100, 'f', 2) + QStringLiteral(" %");
}

// NaN becomes an empty cell; with `sign` only positive values get a plus, so 0 prints as "0.00"
// and 1.234 with 2 decimals as "+1.23".
QString numberText(double v, int decimals, bool sign = false)
{
    if (std::isnan(v))
        return {};
    QString t = QString::number(v, 'f', decimals);
    if (sign && v > 0)
        t.prepend(u'+');
    return t;
}

// The page in hand: where the next line goes, page breaks with the footer.
class Pages {
public:
    // Holds references only: the writer, painter and content must outlive this object.
    Pages(QPdfWriter &writer, QPainter &painter, const ReportContent &c,
          const std::function<bool()> &cancelled)
        : m_writer(writer), m_p(painter), m_c(c), m_cancelled(cancelled)
    {}

    QPainter &painter() { return m_p; }
    // Vertical cursor in points on the current page; public because every drawing helper reads it
    // and advances it after drawing.
    double y = Top;
    // Starts at 1 and is raised by newPage, so after finish it equals the number of pages written.
    int count() const { return m_page; }
    // An empty function counts as not cancelled.
    bool cancelled() const { return m_cancelled && m_cancelled(); }

    QFont font(double size, bool bold = false) const
    {
        QFont f(ReportFontFamily());
        f.setPixelSize(1); // replaced below; keeps the family's own metrics
        f.setPointSizeF(size);
        f.setBold(bold);
        return f;
    }

    // Finishes the page in hand (its footer) and starts the next one.
    void newPage()
    {
        // The footer is drawn before the writer advances, so it lands on the page being closed and
        // shows that page's number.
        footer();
        m_writer.newPage();
        ++m_page;
        y = Top;
    }
    // Room for `height` more on this page, else a new page.
    void ensure(double height)
    {
        if (y + height > Bottom)
            newPage();
    }
    // Draws the last page's footer; newPage never does that, so this must be called once after the
    // last content and before the painter ends.
    void finish() { footer(); }

    // A paragraph wrapped to the width; returns its height.
    double paragraph(const QString &text, double size, bool bold = false, double x = Left,
                     double width = Width)
    {
        m_p.setFont(font(size, bold));
        m_p.setPen(Ink);
        // Measured at y = 0 with a very tall box to get the wrapped height first, so the page
        // break can be decided before anything is drawn.
        const QRectF r = m_p.boundingRect(QRectF(x, 0, width, 10000), Qt::TextWordWrap, text);
        ensure(r.height());
        m_p.drawText(QRectF(x, y, width, r.height() + 1), Qt::TextWordWrap, text);
        y += r.height();
        return r.height();
    }

private:
    // save and restore keep the caller's font and pen unchanged, because a footer can be drawn in
    // the middle of a table or paragraph.
    void footer()
    {
        m_p.save();
        m_p.setFont(font(7));
        m_p.setPen(Rule);
        m_p.drawLine(QPointF(Left, Bottom + 14), QPointF(Right, Bottom + 14));
        m_p.setPen(Ink);
        const QRectF r(Left, Bottom + 18, Width, 12);
        m_p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("%1 · 温湿度条件记录 · %2 至 %3")
                         .arg(m_c.laboratory, dateTimeText(m_c.from), dateTimeText(m_c.to)));
        m_p.drawText(r, Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("报告编号 %1 · 第 %2 页").arg(m_c.reportId).arg(m_page));
        m_p.restore();
    }

    QPdfWriter &m_writer;
    QPainter &m_p;
    const ReportContent &m_c;
    std::function<bool()> m_cancelled;
    int m_page = 1;
};

// Width in points; each table in this file sizes its last column as Width minus the others (for
// example 460 on the summary), so the columns fill the text width.
struct Column {
    QString caption;
    double width;
    Qt::Alignment align = Qt::AlignLeft;
};

// A table that goes on over as many pages as it needs, its header repeated on each. False when
// cancelled at a page break.
bool drawTable(Pages &pages, const QList<Column> &columns, const QList<QStringList> &rows,
               double size = 7.5)
{
    QPainter &p = pages.painter();
    const QFont body = pages.font(size);
    const QFont head = pages.font(size, true);
    // Cell padding on every side; each row's height is its tallest cell plus 2 * Pad.
    constexpr double Pad = 2.5;
    // Measured against the painter's device so the widths match the 72 dpi PDF the text is drawn
    // on.
    const QFontMetricsF fm(body, p.device());
    const double lineHeight = fm.height();

    // Draws the bold caption row on a filled strip at pages.y and leaves the cursor under its
    // rule; it changes the painter's font, so callers reset the body font afterwards.
    const auto header = [&] {
        p.setFont(head);
        const double h = lineHeight + 2 * Pad;
        p.fillRect(QRectF(Left, pages.y, Width, h), HeaderFill);
        double x = Left;
        p.setPen(Ink);
        for (const Column &c : columns) {
            p.drawText(QRectF(x + Pad, pages.y + Pad, c.width - 2 * Pad, lineHeight),
                       c.align | Qt::AlignVCenter, c.caption);
            x += c.width;
        }
        pages.y += h;
        p.setPen(Rule);
        p.drawLine(QPointF(Left, pages.y), QPointF(Right, pages.y));
    };

    // Room for the header and two single-line rows, so a header is never left alone at the foot of
    // a page.
    pages.ensure(3 * (lineHeight + 2 * Pad));
    header();
    p.setFont(body);
    for (const QStringList &row : rows) {
        // Most cells hold one line; only a long one is measured for wrapping.
        double h = lineHeight;
        // Cells beyond the column count are ignored. Wrapping is measured with the same flags the
        // drawing uses, so the measured height fits the drawn text.
        for (int i = 0; i < row.size() && i < columns.size(); ++i) {
            if (fm.horizontalAdvance(row[i]) > columns[i].width - 2 * Pad) {
                const QRectF r = fm.boundingRect(QRectF(0, 0, columns[i].width - 2 * Pad, 10000),
                                                 Qt::TextWordWrap | Qt::TextWrapAnywhere, row[i]);
                h = std::max(h, r.height());
            }
        }
        h += 2 * Pad;
        // A row that does not fit starts a new page with the header repeated; cancellation is
        // checked only here, so a table that fits on one page always completes.
        if (pages.y + h > Bottom) {
            if (pages.cancelled())
                return false;
            pages.newPage();
            header();
            p.setFont(body);
        }
        double x = Left;
        p.setPen(Ink);
        for (int i = 0; i < row.size() && i < columns.size(); ++i) {
            p.drawText(QRectF(x + Pad, pages.y + Pad, columns[i].width - 2 * Pad, h - 2 * Pad),
                       columns[i].align | Qt::AlignTop | Qt::TextWordWrap | Qt::TextWrapAnywhere,
                       row[i]);
            x += columns[i].width;
        }
        // The cursor moves by the full row height; the thin rule under each row separates the
        // rows.
        pages.y += h;
        p.setPen(QPen(Rule, 0.3));
        p.drawLine(QPointF(Left, pages.y), QPointF(Right, pages.y));
    }
    return true;
}

// ---- charts ---------------------------------------------------------------------------------

enum class Quantity { Temperature, Moisture };

// Picks the field that the chart of one quantity plots.
double valueOf(const ComplianceReading &r, Quantity q)
{
    return q == Quantity::Temperature ? r.temperature : r.moisture;
}

// The stretches [start, end) within the period, those closer than `join` merged (at least
// `join` / 2 wide, so a short excursion still shows).
QList<std::pair<qint64, qint64>> mergedSpans(const QList<std::pair<qint64, qint64>> &spans,
                                             qint64 from, qint64 to, qint64 join)
{
    // Each span is merged only with the last one kept, so spans must come in start order. Example:
    // join 1000, period 0..10000, spans (100,200) and (900,1500): the first widens to (100,600),
    // the second starts 300 after it, and the result is the single span (100,1500).
    QList<std::pair<qint64, qint64>> merged;
    for (auto [s, e] : spans) {
        s = std::max(s, from);
        e = std::min(std::max(e, s + join / 2), to);
        if (e <= s)
            continue;
        if (!merged.isEmpty() && s - merged.last().second <= join)
            merged.last().second = std::max(merged.last().second, e);
        else
            merged.append({s, e});
    }
    return merged;
}

// The line of one quantity: split where readings are further apart than the gap limit, and in
// each pixel column only the first, lowest, highest and last reading.
QList<QList<QPointF>> lineSegments(const QList<ComplianceReading> &readings, Quantity q,
                                   qint64 from, qint64 to, qint64 gapLimit, double *low,
                                   double *high)
{
    QList<QList<QPointF>> segments;
    // At least 1 ms, so an empty period cannot divide by zero.
    const double span = double(std::max<qint64>(1, to - from));
    // Marks "no previous reading", so the next valid reading starts a new segment.
    constexpr qint64 None = std::numeric_limits<qint64>::min();
    qint64 previous = None;
    int column = -1;
    QList<QPointF> pending; // the readings of the column in hand
    // Keeps the first, lowest, highest and last reading of the column; the indices are sorted so
    // time order survives and duplicates collapse. Example: five readings, lowest at 2, highest at
    // 0 give indices {0,0,2,4}, so 0, 2 and 4 are kept.
    const auto flush = [&] {
        if (pending.isEmpty())
            return;
        qsizetype lo = 0, hi = 0;
        for (qsizetype i = 1; i < pending.size(); ++i) {
            if (pending[i].y() < pending[lo].y())
                lo = i;
            if (pending[i].y() > pending[hi].y())
                hi = i;
        }
        qsizetype keep[] = {0, lo, hi, pending.size() - 1};
        std::sort(std::begin(keep), std::end(keep));
        // Never empty here: the first reading placed in pending always appends a segment first.
        QList<QPointF> &seg = segments.last();
        for (qsizetype i = 0; i < 4; ++i) {
            if (i == 0 || keep[i] != keep[i - 1])
                seg.append(pending[keep[i]]);
        }
        pending.clear();
    };
    for (const ComplianceReading &r : readings) {
        if (r.time < from || r.time >= to)
            continue;
        const double v = valueOf(r, q);
        // A missing value breaks the line just as a gap does, by clearing the previous time.
        if (std::isnan(v)) {
            previous = None;
            continue;
        }
        *low = std::min(*low, v);
        *high = std::max(*high, v);
        // Column within ChartColumns. Example: a 24 h period (86 400 000 ms) and a reading 3 h in
        // gives 10 800 000 * 800 / 86 400 000 = 100.
        const int c = int(double(r.time - from) * ChartColumns / span);
        // Readings are taken in the order given; more than gapLimit since the previous one starts
        // a new segment, and only a change of column within a segment flushes the reduced points.
        if (previous == None || r.time - previous > gapLimit) {
            flush();
            segments.append(QList<QPointF>());
            column = c;
        } else if (c != column) {
            flush();
            column = c;
        }
        // Points stay in epoch milliseconds and raw values; drawChart maps them to page
        // coordinates.
        pending.append(QPointF(double(r.time), v));
        previous = r.time;
    }
    flush();
    return segments;
}

// Ticks of the time axis: whole hours or days (local time) at a step that gives a handful.
QList<QDateTime> timeTicks(const QDateTime &from, const QDateTime &to, QString &format)
{
    // Whole hours, truncated. Up to 48 hours the ticks are hours at a step of 1, 3 or 6; longer
    // periods get midnights.
    const qint64 hours = from.secsTo(to) / 3600;
    QList<QDateTime> ticks;
    if (hours <= 48) {
        format = QStringLiteral("MM-dd HH:mm");
        const int step = hours <= 12 ? 1 : hours <= 24 ? 3 : 6;
        // Starts at the whole hour at or before `from`, skipping it when it is earlier. Example:
        // from 08:30 over 20 hours gives step 3 and ticks at 09:00, 12:00, 15:00 and so on.
        QDateTime t(from.date(), QTime(from.time().hour(), 0));
        for (; t <= to; t = t.addSecs(3600)) {
            if (t >= from && t.time().hour() % step == 0)
                ticks << t;
        }
        return ticks;
    }
    const qint64 days = hours / 24;
    format = days <= 62 ? QStringLiteral("MM-dd") : QStringLiteral("yyyy-MM-dd");
    // Beyond 62 days the step is a eighth of the day count, about eight ticks; for a year (365
    // days) the step is 45.
    const int step = days <= 10 ? 1 : days <= 20 ? 2 : days <= 62 ? 7 : int(days / 8);
    // The first tick is `from` itself only when it falls exactly at midnight, else the next
    // midnight; `i` counts days from there.
    QDate d = from.time() == QTime(0, 0) ? from.date() : from.date().addDays(1);
    for (int i = 0; d.startOfDay() <= to; d = d.addDays(1), ++i) {
        if (i % step == 0)
            ticks << d.startOfDay();
    }
    return ticks;
}

// One quantity's chart: the tolerance band, excursions and gaps shaded across the plot, the
// readings as lines broken at gaps. Drawn with the painter's own vectors (see the README on why
// not with Qt Charts: its text measuring is not safe off the window's thread).
void drawChart(QPainter &p, const QRectF &target, const ReportContent &c, const ReportSensor &s,
               Quantity q)
{
    const bool temperature = q == Quantity::Temperature;
    const qint64 from = c.from.toMSecsSinceEpoch();
    const qint64 to = c.to.toMSecsSinceEpoch();
    const qint64 gapLimit = qint64(c.gapLimitMinutes) * 60000;
    const double middle = temperature ? c.atmosphere.temperature : c.atmosphere.humidity;
    const double tolerance =
        temperature ? c.atmosphere.temperatureTolerance : c.atmosphere.humidityTolerance;

    // Seeded with the tolerance band so the band is always inside the axis, even with no readings.
    double low = middle - tolerance, high = middle + tolerance;
    // A sensor without loaded readings gets no lines, only the band and the shading.
    const QList<QList<QPointF>> segments =
        s.readings ? lineSegments(*s.readings, q, from, to, gapLimit, &low, &high)
                   : QList<QList<QPointF>>();
    // A step of 0.5, 1, 2, 5 or 10 for about five grid lines, the range on whole steps.
    double step = 0.5;
    // Takes the first step that gives at most six intervals; a range over 120 keeps 20. Example:
    // 18 to 26 is 8 wide, 0.5 and 1 are too fine, 2 gives 4 intervals.
    for (double candidate : {0.5, 1.0, 2.0, 5.0, 10.0, 20.0}) {
        step = candidate;
        if ((high - low) / candidate <= 6)
            break;
    }
    // Widens to whole steps with at least a quarter step of margin. Example with step 2:
    // floor(18/2 − 0.25) = 8 gives 16, ceil(26/2 + 0.25) = 14 gives 28.
    low = std::floor(low / step - 0.25) * step;
    high = std::ceil(high / step + 0.25) * step;

    p.save();
    QFont small(ReportFontFamily());
    small.setPointSizeF(6.5);
    p.setFont(small);
    const QFontMetricsF fm(small, p.device());
    // 40 points on the left hold the value labels and the rotated axis title; two text lines below
    // hold the time labels.
    const QRectF plot(target.left() + 40, target.top() + 4, target.width() - 46,
                      target.height() - 8 - 2 * fm.height());
    const double span = double(std::max<qint64>(1, to - from));
    // Time maps linearly onto the plot width; Y puts `low` at the bottom edge and `high` at the
    // top.
    const auto X = [&](qint64 t) { return plot.left() + double(t - from) / span * plot.width(); };
    const auto Y = [&](double v) {
        return plot.bottom() - (v - low) / (high - low) * plot.height();
    };

    p.fillRect(plot, Qt::white);
    p.fillRect(QRectF(QPointF(plot.left(), Y(middle + tolerance)),
                      QPointF(plot.right(), Y(middle - tolerance))),
               BandFill);
    // About one pixel column's worth of milliseconds, at least 1, so stretches closer than a
    // column merge into one.
    const qint64 join = std::max<qint64>(1, (to - from) / ChartColumns);
    QList<std::pair<qint64, qint64>> excursions, gaps;
    for (const Excursion &e : s.numbers.excursions) {
        // An excursion shades this chart only if its flag for this quantity is set.
        if (temperature ? e.temperature : e.moisture)
            excursions.append({e.start, e.end});
    }
    for (const ComplianceGap &g : s.numbers.gaps)
        gaps.append({g.start, g.end});
    // Gaps are painted after excursions, so grey covers red where they overlap.
    for (const auto &[spans, colour] : {std::pair{&excursions, ExcursionFill}, {&gaps, GapFill}}) {
        for (const auto &[a, b] : mergedSpans(*spans, from, to, join))
            p.fillRect(QRectF(QPointF(X(a), plot.top()), QPointF(X(b), plot.bottom())), colour);
    }

    // Grid and labels.
    p.setPen(QPen(Rule, 0.3));
    // Half a step of slack so the top line survives rounding in the repeated additions; labels get
    // one decimal only when the step is 0.5.
    for (double v = low; v <= high + step / 2; v += step) {
        p.drawLine(QPointF(plot.left(), Y(v)), QPointF(plot.right(), Y(v)));
        p.setPen(Ink);
        p.drawText(QRectF(plot.left() - 30, Y(v) - fm.height() / 2, 27, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(v, 'f', step < 1 ? 1 : 0));
        p.setPen(QPen(Rule, 0.3));
    }
    QString format;
    // timeTicks fills `format` along with the ticks, so the labels match the tick spacing.
    for (const QDateTime &t : timeTicks(c.from, c.to, format)) {
        const double x = X(t.toMSecsSinceEpoch());
        p.setPen(QPen(Rule, 0.3));
        p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom() + 2));
        p.setPen(Ink);
        p.drawText(QRectF(x - 30, plot.bottom() + 2, 60, fm.height()),
                   Qt::AlignHCenter | Qt::AlignTop, t.toString(format));
    }
    p.save();
    // Rotated a quarter turn about a point at the left edge, level with the plot's middle, so the
    // title runs bottom to top beside the value labels.
    p.translate(target.left() + fm.height() * 0.2, plot.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-plot.height() / 2, 0, plot.height(), fm.height() + 1), Qt::AlignCenter,
               temperature ? QStringLiteral("温度 °C") : QStringLiteral("相对湿度 %RH"));
    p.restore();

    // The band's edges over the shading, then the readings on top.
    p.setPen(QPen(BandEdge, 0.6, Qt::DashLine));
    for (double v : {middle - tolerance, middle + tolerance})
        p.drawLine(QPointF(plot.left(), Y(v)), QPointF(plot.right(), Y(v)));
    // The readings are clipped to the plot rectangle; the clip is removed again before the frame
    // is drawn.
    p.setClipRect(plot);
    const QColor colour = temperature ? TemperatureLine : MoistureLine;
    p.setPen(QPen(colour, 0.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const QList<QPointF> &seg : segments) {
        QPolygonF line;
        line.reserve(seg.size());
        for (const QPointF &pt : seg)
            line << QPointF(X(qint64(pt.x())), Y(pt.y()));
        // A segment of one reading would draw nothing as a polyline, so it becomes a small dot.
        if (line.size() == 1)
            p.drawEllipse(line.first(), 0.6, 0.6); // a lone reading between gaps
        else
            p.drawPolyline(line);
    }
    p.setClipping(false);
    p.setPen(QPen(Ink, 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawRect(plot);
    // Pairs with the save at the start, so the caller's font, pen and brush come back unchanged.
    p.restore();
}

// ---- pages ----------------------------------------------------------------------------------

void summaryPage(Pages &pages, const ReportContent &c)
{
    QPainter &p = pages.painter();
    p.setFont(pages.font(16, true));
    p.setPen(Ink);
    p.drawText(QRectF(Left, pages.y, Width, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("温湿度条件记录报告"));
    pages.y += 30;
    const ReportSettings &a = c.atmosphere;
    // An empty laboratory name is shown as a note that the database gave none, rather than a
    // blank.
    QString lab =
        c.laboratory.isEmpty() ? QStringLiteral("（数据库未给出实验室名称）") : c.laboratory;
    if (!c.checkUnit.isEmpty())
        lab += QStringLiteral("（%1）").arg(c.checkUnit);
    const QList<std::pair<QString, QString>> facts{
        {QStringLiteral("实验室"), lab},
        {QStringLiteral("期间"), QStringLiteral("%1 至 %2（本地时间，不含结束时刻）")
                                     .arg(dateTimeText(c.from), dateTimeText(c.to))},
        {QStringLiteral("生成"),
         QStringLiteral("%1，由 %2")
             .arg(c.generated.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), c.user)},
        {QStringLiteral("程序"), QStringLiteral("Qelvaro %1").arg(c.version)},
        {QStringLiteral("标准大气"),
         QStringLiteral("温度 %1 ± %2 °C，相对湿度 %3 ± %4 %RH（图中的容差带）")
             .arg(numberText(a.temperature, 1), numberText(a.temperatureTolerance, 1),
                  numberText(a.humidity, 1), numberText(a.humidityTolerance, 1))},
        {QStringLiteral("报告编号"), c.reportId},
    };
    // The key is drawn in a fixed 64-point column at the cursor; the value wraps in the remaining
    // width and moves the cursor.
    for (const auto &[k, v] : facts) {
        p.setFont(pages.font(9, true));
        p.drawText(QRectF(Left, pages.y, 64, 14), Qt::AlignLeft | Qt::AlignTop, k);
        pages.paragraph(v, 9, false, Left + 64, Width - 64);
        pages.y += 3;
    }
    pages.y += 6;
    pages.paragraph(
        QStringLiteral("合格与否以实验室数据库自身的判定为准：每个读数的温度、湿度合格标志与超差值"
                       "（监测报警所用的同一判定），"
                       "本报告不另设阈值；上面的标准大气只用来画图中的容差带。每个读数代表到下一个"
                       "读数为止的时间，"
                       "最长 %1 分钟；超过 %1 "
                       "分钟没有读数的时间计为缺测。缺测就是缺测，既不算合格也不算不合格："
                       "合格率是有数据时间中合格时间的比例，覆盖率是有数据时间占整个期间的比例。"
                       "合格标志为空的读数不计为合格。连续超差的读数构成一次超差；跨越期间起止的超"
                       "差在边界截断并注明。")
            .arg(c.gapLimitMinutes),
        8.5);
    pages.y += 10;

    QList<Column> columns{
        {QStringLiteral("探头"), 112},
        {QStringLiteral("编号"), 56},
        {QStringLiteral("监测"), 26, Qt::AlignHCenter},
        {QStringLiteral("读数"), 44, Qt::AlignRight},
        {QStringLiteral("覆盖率"), 48, Qt::AlignRight},
        {QStringLiteral("温度合格"), 48, Qt::AlignRight},
        {QStringLiteral("湿度合格"), 48, Qt::AlignRight},
        {QStringLiteral("均合格"), 48, Qt::AlignRight},
        {QStringLiteral("超差"), 30, Qt::AlignRight},
        {QStringLiteral("缺测"), Width - 460, Qt::AlignRight},
    };
    QList<QStringList> rows;
    for (const ReportSensor &s : c.sensors) {
        const SensorCompliance &n = s.numbers;
        rows << QStringList{
            s.name,
            s.id,
            s.watched ? QStringLiteral("是") : QString(),
            QString::number(n.readings),
            shareText(n.periodMs > 0 ? double(n.coveredMs) / double(n.periodMs) : 0, n.periodMs),
            shareText(n.temperatureShare(), n.coveredMs),
            shareText(n.moistureShare(), n.coveredMs),
            shareText(n.bothShare(), n.coveredMs),
            QString::number(n.excursions.size()),
            durationText(n.gapMs)};
    }
    // The summary table is the only table drawn here; it may run over several pages.
    drawTable(pages, columns, rows, 7.5);
    pages.y += 6;
    pages.paragraph(
        QStringLiteral(
            "“监测”：参与报警的探头，列在前面。温度合格、湿度合格、均合格为有数据时间中的比例；"
            "“—”表示期间内没有数据。"),
        7.5);
}

// Builds the description cell from the entry's kind: the comment for acknowledgements, the until
// time and comment for shelving and rearming, otherwise the detail text.
QString alarmText(const AlarmHistoryEntry &e)
{
    QStringList parts;
    if (e.kindKey == QLatin1String("acknowledged")) {
        parts << (e.comment.isEmpty() ? QStringLiteral("（无备注）")
                                      : QStringLiteral("备注：%1").arg(e.comment));
    } else if (e.kindKey == QLatin1String("shelved") || e.kindKey == QLatin1String("rearmed")) {
        if (e.until.isValid())
            parts << QStringLiteral("至 %1").arg(
                e.until.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        if (!e.comment.isEmpty())
            parts << QStringLiteral("备注：%1").arg(e.comment);
    } else if (!e.detail.isEmpty()) {
        parts << e.detail;
    }
    // The alarm's start time is added to every kind except "raised".
    if (e.since.isValid() && e.kindKey != QLatin1String("raised"))
        parts << QStringLiteral("报警始于 %1")
                     .arg(e.since.toString(QStringLiteral("MM-dd HH:mm:ss")));
    return parts.join(QStringLiteral("；"));
}

// Maps a stored key to its display caption; an unknown key is shown as it stands.
QString monitorCaption(const QString &key)
{
    for (AlarmMonitor m : AllAlarmMonitors) {
        if (alarmMonitorKey(m) == key)
            return alarmMonitorCaption(m);
    }
    return key;
}

// Same lookup for event kinds, with the same fallback to the raw key.
QString eventCaption(const QString &key)
{
    for (AlarmEventKind k : AllAlarmEventKinds) {
        if (alarmEventKey(k) == key)
            return alarmEventCaption(k);
    }
    return key;
}

// Draws one sensor's section from the current cursor. Returns false only when a table was
// cancelled at a page break, and WriteReportPdf then stops.
bool sensorPages(Pages &pages, const ReportContent &c, const ReportSensor &s)
{
    QPainter &p = pages.painter();
    p.setFont(pages.font(13, true));
    p.setPen(Ink);
    // The id is shown in brackets only when it differs from the name.
    const QString heading = s.name == s.id ? s.id : QStringLiteral("%1（%2）").arg(s.name, s.id);
    p.drawText(QRectF(Left, pages.y, Width, 20), Qt::AlignLeft | Qt::AlignVCenter,
               heading + (s.watched ? QStringLiteral(" · 参与报警") : QString()));
    pages.y += 24;

    const SensorCompliance &n = s.numbers;
    QStringList facts;
    facts << QStringLiteral("读数 %1；覆盖率 %2（缺测 %3，%4 段）")
                 .arg(n.readings)
                 .arg(shareText(n.periodMs > 0 ? double(n.coveredMs) / double(n.periodMs) : 0,
                                n.periodMs),
                      durationText(n.gapMs))
                 .arg(n.gaps.size());
    facts << QStringLiteral("有数据时间中：温度合格 %1，湿度合格 %2，均合格 %3；超差 %4 次")
                 .arg(shareText(n.temperatureShare(), n.coveredMs),
                      shareText(n.moistureShare(), n.coveredMs),
                      shareText(n.bothShare(), n.coveredMs))
                 .arg(n.excursions.size());
    // Minimum, mean and maximum are listed only when the sensor has readings.
    if (n.readings > 0) {
        facts
            << QStringLiteral(
                   "温度 最低 %1 / 平均 %2 / 最高 %3 °C；相对湿度 最低 %4 / 平均 %5 / 最高 %6 %RH")
                   .arg(numberText(n.temperatureMin, 1), numberText(n.temperatureMean, 2),
                        numberText(n.temperatureMax, 1), numberText(n.moistureMin, 1),
                        numberText(n.moistureMean, 2), numberText(n.moistureMax, 1));
    }
    // Shown only when some time had an empty pass flag, which counts as not passing.
    if (n.temperatureUnknownMs > 0 || n.moistureUnknownMs > 0) {
        facts << QStringLiteral("合格标志为空（不计为合格）：温度 %1，湿度 %2")
                     .arg(durationText(n.temperatureUnknownMs), durationText(n.moistureUnknownMs));
    }
    for (const QString &f : std::as_const(facts))
        pages.paragraph(f, 8.5);
    pages.y += 6;

    constexpr double ChartHeight = 190;
    // Both charts plus the key are kept on one page (410 points), so the two charts are never
    // split.
    pages.ensure(2 * ChartHeight + 30);
    drawChart(p, QRectF(Left, pages.y, Width, ChartHeight), c, s, Quantity::Temperature);
    pages.y += ChartHeight + 4;
    drawChart(p, QRectF(Left, pages.y, Width, ChartHeight), c, s, Quantity::Moisture);
    pages.y += ChartHeight + 2;
    // The key, drawn with the charts' own colours.
    p.setFont(pages.font(7));
    double x = Left;
    const QList<std::pair<QColor, QString>> key{
        {BandFill, QStringLiteral("标准大气容差带")},
        {ExcursionFill, QStringLiteral("超差（数据库判定）")},
        {GapFill, QStringLiteral("缺测")},
    };
    for (const auto &[colour, text] : key) {
        p.fillRect(QRectF(x, pages.y + 3, 10, 7), colour);
        p.setPen(Ink);
        p.drawText(QRectF(x + 13, pages.y, 120, 13), Qt::AlignLeft | Qt::AlignVCenter, text);
        // Each swatch is 10 points wide, its text starts 3 points after it, and 14 points separate
        // one entry from the next.
        x += 13 + QFontMetricsF(p.font(), p.device()).horizontalAdvance(text) + 14;
    }
    pages.y += 20;

    pages.paragraph(QStringLiteral("超差记录（%1 次）").arg(n.excursions.size()), 10, true);
    pages.y += 3;
    if (n.excursions.isEmpty()) {
        pages.paragraph(QStringLiteral("期间内没有超差。"), 8.5);
    } else {
        const QList<Column> columns{
            {QStringLiteral("序号"), 26, Qt::AlignRight},
            {QStringLiteral("开始"), 82},
            {QStringLiteral("结束"), 82},
            {QStringLiteral("时长"), 58, Qt::AlignRight},
            {QStringLiteral("超差项"), 44},
            {QStringLiteral("温度峰值偏差"), 56, Qt::AlignRight},
            {QStringLiteral("湿度峰值偏差"), 56, Qt::AlignRight},
            {QStringLiteral("读数"), 32, Qt::AlignRight},
            {QStringLiteral("备注"), Width - 436},
        };
        QList<QStringList> rows;
        rows.reserve(n.excursions.size());
        int i = 0;
        for (const Excursion &e : n.excursions) {
            QStringList what;
            if (e.temperature)
                what << QStringLiteral("温度");
            if (e.moisture)
                what << QStringLiteral("湿度");
            QStringList notes;
            if (e.cutAtStart)
                notes << QStringLiteral("期间开始时已超差");
            if (e.cutAtEnd)
                notes << QStringLiteral("期间结束时仍超差");
            rows << QStringList{QString::number(++i),
                                msText(e.start),
                                msText(e.end),
                                durationText(e.durationMs()),
                                what.join(u'、'),
                                numberText(e.peakTemperatureDif, 2, true),
                                numberText(e.peakMoistureDif, 2, true),
                                QString::number(e.readings),
                                notes.join(QStringLiteral("；"))};
        }
        // A false result is cancellation and is passed up at once.
        if (!drawTable(pages, columns, rows))
            return false;
    }
    pages.y += 10;

    // Keeps the alarm heading off the last 40 points of a page, where it would stand without any
    // of its rows.
    pages.ensure(40);
    pages.paragraph(QStringLiteral("报警记录（%1 条）").arg(s.alarms.size()), 10, true);
    pages.y += 3;
    // A history read error replaces this section for every sensor, even when its own list is
    // empty.
    if (!c.alarmHistoryError.isEmpty()) {
        pages.paragraph(QStringLiteral("报警记录无法读取：%1").arg(c.alarmHistoryError), 8.5);
    } else if (s.alarms.isEmpty()) {
        pages.paragraph(QStringLiteral("报警记录中期间内没有涉及此探头的条目。"), 8.5);
    } else {
        const QList<Column> columns{
            {QStringLiteral("时间"), 82},          {QStringLiteral("监测"), 62},
            {QStringLiteral("事件"), 44},          {QStringLiteral("人员"), 58},
            {QStringLiteral("说明"), Width - 246},
        };
        QList<QStringList> rows;
        for (const AlarmHistoryEntry &e : s.alarms) {
            rows << QStringList{e.at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                monitorCaption(e.monitorKey), eventCaption(e.kindKey), e.user,
                                alarmText(e)};
        }
        if (!drawTable(pages, columns, rows))
            return false;
    }
    return true;
}

QString xmlEscaped(const QString &text)
{
    return text.toHtmlEscaped();
}

} // namespace

// The first of three families that is installed, else Qt's default family; the static is computed
// on the first call only.
QString ReportFontFamily()
{
    // One family for every text, Latin and Chinese alike, so every page embeds the same font.
    static const QString family = [] {
        const QStringList known = QFontDatabase::families();
        for (const char *f : {"Noto Sans CJK SC", "WenQuanYi Micro Hei", "Droid Sans Fallback"}) {
            if (known.contains(QLatin1String(f)))
                return QString::fromLatin1(f);
        }
        return QFont().defaultFamily();
    }();
    return family;
}

// Builds the XMP packet: title, creator tool, dates, producer, the PDF/A-1b identification, and
// the report id placed between ReportIdOpen and ReportIdClose inside its own namespace.
QByteArray ReportXmp(const ReportContent &c, const QString &title)
{
    // As Qt's own packet for PDF/A-1b (which a custom packet replaces), plus the report's id.
    // The dates are the writer's own, taken when the painter begins, to the second.
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // QString::arg fills %1 to %7 in one pass; only the title is escaped for markup.
    const QString xmp =
        QStringLiteral(
            "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
            "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
            "    <rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" rdf:about=\"\">\n"
            "      <dc:title><rdf:Alt><rdf:li "
            "xml:lang=\"x-default\">%1</rdf:li></rdf:Alt></dc:title>\n"
            "    </rdf:Description>\n"
            "    <rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" rdf:about=\"\" "
            "xmp:CreatorTool=\"%2\" xmp:CreateDate=\"%3\" xmp:ModifyDate=\"%3\"/>\n"
            "    <rdf:Description xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" rdf:about=\"\" "
            "pdf:Producer=\"Qt %4\"/>\n"
            "    <rdf:Description xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\" rdf:about=\"\" "
            "pdfaid:part=\"1\" pdfaid:conformance=\"B\"/>\n"
            "    <rdf:Description xmlns:qelvaro=\"urn:qelvaro:report:1.0/\" rdf:about=\"\">\n"
            "      %5%6%7\n"
            "    </rdf:Description>\n"
            "  </rdf:RDF>\n"
            "</x:xmpmeta>\n"
            "<?xpacket end='w'?>")
            .arg(xmlEscaped(title), QStringLiteral("Qelvaro %1").arg(c.version), now,
                 QString::fromLatin1(QT_VERSION_STR), QString::fromLatin1(ReportIdOpen), c.reportId,
                 QString::fromLatin1(ReportIdClose));
    return xmp.toUtf8();
}

bool WriteReportPdf(const ReportContent &c, QIODevice *out,
                    const std::function<void(int percent)> &progress,
                    const std::function<bool()> &cancelled, int *pages)
{
    // Writes directly to the caller's device; a cancelled run leaves whatever was written so far
    // in it.
    QPdfWriter writer(out);
    writer.setPdfVersion(QPagedPaintDevice::PdfVersion_A1b);
    // At 72 dpi one device unit is one point, so the page constants above are drawing coordinates.
    writer.setResolution(72);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // Zero margins make the painter's origin the page corner, so Left, Top and the others are
    // absolute.
    writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
    const QString title = QStringLiteral("温湿度条件记录 %1 %2 至 %3")
                              .arg(c.laboratory, dateTimeText(c.from), dateTimeText(c.to));
    writer.setTitle(title);
    writer.setCreator(QStringLiteral("Qelvaro %1").arg(c.version));
    // The XMP packet is set before the painter begins, so it goes into the document the writer
    // starts.
    writer.setDocumentXmpMetadata(ReportXmp(c, title));
    QPainter painter;
    // False when the writer cannot start painting on the device; nothing has been drawn then.
    if (!painter.begin(&writer))
        return false;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    Pages doc(writer, painter, c, cancelled);
    // 2 % once the writer and painter are ready; the sensors share the remaining 98.
    if (progress)
        progress(2);
    summaryPage(doc, c);
    const int total = int(c.sensors.size());
    for (int i = 0; i < total; ++i) {
        // Cancellation is checked before each sensor; every early return ends the painter first.
        if (doc.cancelled()) {
            painter.end();
            return false;
        }
        // Each sensor starts on a fresh page; this also writes the footer of the page before it.
        doc.newPage();
        if (!sensorPages(doc, c, c.sensors[i])) {
            painter.end();
            return false;
        }
        if (progress)
            progress(2 + (i + 1) * 98 / std::max(1, total));
    }
    // Footer of the last page, before the painter ends the document.
    doc.finish();
    painter.end();
    // The page count is optional; a null pointer skips it.
    if (pages)
        *pages = doc.count();
    return true;
}
