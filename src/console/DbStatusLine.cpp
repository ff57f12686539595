#include "DbStatusLine.h"

#include "DbStatus.h"

#include <QLineEdit>

DbStatusLine::DbStatusLine(QWidget *parent) : QLabel(parent)
{
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::red);
    setPalette(p);
    QFont f = font();
    f.setPixelSize(11);
    setFont(f);
    hide();
}

void DbStatusLine::showHealth(const DbHealth &health, const QList<QLineEdit *> &readOuts)
{
    const QString text = DbStatusText(health);
    if (text != this->text()) {
        setText(text);
        setToolTip(text);
    }
    setVisible(!text.isEmpty());
    const QString tip = DbFailureTip(health);
    for (QLineEdit *e : readOuts) {
        const bool failed = e->text() == QLatin1String("-2") || e->text() == QStringLiteral("失败");
        e->setToolTip(failed ? tip : QString());
    }
}
