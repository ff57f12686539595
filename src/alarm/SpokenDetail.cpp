/*
 * Turns alarms into spoken Chinese phrases. Each monitor has its own template, numbers go through
 * the ChineseNumber helpers, and sensor labels are tidied before their digit runs are read.
 * SpokenDetails caps how many phrases one round speaks, and ApplyPronunciations rewrites words the
 * synthesizer would say wrongly.
 */
#include "SpokenDetail.h"

#include "ChineseNumbers.h"

#include <algorithm>

namespace {

bool isWide(QChar c)
{
    // Code units at or above U+2E80 count as wide; ASCII letters, digits and spaces fall below.
    return c.unicode() >= 0x2E80;
}

QString spokenLabel(const QString &label)
{
    const QString t = label.simplified();
    QString out;
    for (qsizetype i = 0; i < t.size(); ++i) {
        // simplified() has already trimmed the ends and collapsed whitespace to single spaces. A
        // space is dropped only when both neighbours are wide, so "东调湿室 北墙" becomes one name while
        // "Room 3" keeps its space.
        if (t[i] == u' ' && i > 0 && i + 1 < t.size() && isWide(t[i - 1]) && isWide(t[i + 1]))
            continue;
        out += t[i];
    }
    return ChineseDigitRuns(out);
}

QString stripPercent(const QString &shown)
{
    QString s = shown.trimmed();
    if (s.endsWith(u'%'))
        s.chop(1);
    // Trimmed again after the chop, so "69.2 %" yields "69.2".
    return s.trimmed();
}

QString climateSensor(const SpokenSensor &s)
{
    QStringList parts{spokenLabel(s.label)};
    // Only the readings that are out of tolerance are non-empty, so a sensor may contribute its
    // label alone.
    if (!s.temperature.trimmed().isEmpty())
        parts << QStringLiteral("温度") + ChineseNumber(s.temperature) + QStringLiteral("度");
    if (!s.humidity.trimmed().isEmpty())
        parts << QStringLiteral("湿度") + ChinesePercent(stripPercent(s.humidity));
    return parts.join(u'，');
}

} // namespace

QString SpokenDetail(const SpokenAlarm &a)
{
    switch (a.monitor) {
    case AlarmMonitor::Pool:
        return QStringLiteral("连结池监测，进程数%1，报警点%2")
            .arg(ChineseNumber(a.value), ChineseNumber(a.threshold));
    case AlarmMonitor::Climate: {
        QStringList parts{QStringLiteral("温湿度报警")};
        for (const SpokenSensor &s : a.sensors)
            parts << climateSensor(s);
        return parts.join(u'，');
    }
    case AlarmMonitor::Sampling:
        return QStringLiteral("抽检个数") + ChineseNumber(a.value);
    case AlarmMonitor::Stale: {
        if (a.sensors.isEmpty())
            return QStringLiteral("探头数据中断");
        QStringList labels;
        for (const SpokenSensor &s : a.sensors)
            labels << spokenLabel(s.label);
        return QStringLiteral("数据中断，") + labels.join(u'、');
    }
    case AlarmMonitor::Database:
        return QStringLiteral("数据库连接中断");
    }
    // Reached only for a monitor value the switch does not name; the phrase is then empty.
    return {};
}

QStringList SpokenDetails(const QList<SpokenAlarm> &due, int inFull)
{
    // An inFull below 1 counts as 1. For example, 3 alarms with inFull 2 give one full phrase and
    // a summary counting 2. An empty list gives no phrases.
    inFull = std::max(inFull, 1);
    QStringList out;
    const bool summarise = due.size() > inFull;
    const qsizetype full = summarise ? inFull - 1 : due.size();
    for (qsizetype i = 0; i < full; ++i)
        out << SpokenDetail(due[i]);
    if (summarise)
        out << QStringLiteral("另有%1条报警").arg(ChineseCount(int(due.size() - full)));
    return out;
}

const Pronunciations &DefaultPronunciations()
{
    static const Pronunciations list = {
        {QStringLiteral("调湿"), QStringLiteral("tiao2湿")},
        {QStringLiteral("调温"), QStringLiteral("tiao2温")},
        {QStringLiteral("空调"), QStringLiteral("空tiao2")},
    };
    return list;
}

QString ApplyPronunciations(const QString &text, const Pronunciations &list)
{
    // The sort is longest first and stable, so entries of equal length keep their list order, and
    // at any position a longer word wins over a shorter word that is its prefix.
    Pronunciations byLength = list;
    std::stable_sort(byLength.begin(), byLength.end(),
                     [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const auto &[word, said] : byLength) {
            // Empty words are skipped because they would match at every position without advancing
            // i.
            if (!word.isEmpty() && QStringView(text).sliced(i).startsWith(word)) {
                out += said;
                i += word.size();
                replaced = true;
                break;
            }
        }
        // Text that has been replaced is never scanned again, so one replacement cannot feed
        // another.
        if (!replaced)
            out += text[i++];
    }
    return out;
}
