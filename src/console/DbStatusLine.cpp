#include "DbStatusLine.h"

#include "DbStatus.h"

#include <QLineEdit>

DbStatusLine::DbStatusLine(QWidget *parent) : QLabel(parent)
{
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::red);
    setPalette(p);
    QFont f = font();
    f.setPixelSize(11);
    setFont(f);
    hide();
}

void DbStatusLine::showHealth(const DbHealth &health, const QList<QLineEdit *> &readOuts,
                              const QString &note)
{
    // Two lines fit: the driver's message cut to the width, then the time of the last good
    // read; the whole text on hover.
    QString text = DbStatusText(health);
    if (text.isEmpty())
        text = note;
    setToolTip(text);
    const qsizetype br = text.indexOf(u'\n');
    const QString first = br < 0 ? text : text.left(br);
    setText(fontMetrics().elidedText(first, Qt::ElideRight, width()) +
            (br < 0 ? QString() : text.mid(br)));
    setVisible(!text.isEmpty());
    const QString tip = DbFailureTip(health);
    for (QLineEdit *e : readOuts) {
        const bool failed = e->text() == QLatin1String("-2") || e->text() == QStringLiteral("失败");
        e->setToolTip(failed ? tip : QString());
    }
}
