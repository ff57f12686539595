#include "LabeledEdit.h"

#include <QEvent>
#include <QLabel>

LabeledEdit::LabeledEdit(QWidget *parent, const QString &caption, const QRect &geometry, Look look,
                         const QColor &color)
    : QLineEdit(parent), m_label(new QLabel(caption, parent)), m_look(look), m_color(color)
{
    m_label->setBuddy(this);
    QString sheet;
    const QString bg =
        color.isValid() ? QStringLiteral(" background: %1;").arg(color.name()) : QString();
    switch (look) {
    case Look::Sunken:
        if (!bg.isEmpty()) {
            QPalette p = palette();
            p.setColor(QPalette::Base, color);
            setPalette(p);
        }
        break;
    case Look::Flat:
        sheet = QStringLiteral("QLineEdit { border: 1px solid #808080; padding: 0px;%1 }").arg(bg);
        break;
    case Look::Borderless:
        sheet = QStringLiteral("QLineEdit { border: none; padding: 0px;%1 }").arg(bg);
        break;
    }
    if (!sheet.isEmpty())
        setStyleSheet(sheet);
    setGeometry(geometry);
    placeLabel();
}

void LabeledEdit::placeLabel()
{
    m_label->setFont(font());
    m_label->adjustSize();
    const QRect g = geometry();
    m_label->move(g.left() - LabelSpacing - m_label->width(),
                  g.top() + (g.height() - m_label->height()) / 2);
}

void LabeledEdit::moveEvent(QMoveEvent *e)
{
    QLineEdit::moveEvent(e);
    placeLabel();
}

void LabeledEdit::resizeEvent(QResizeEvent *e)
{
    QLineEdit::resizeEvent(e);
    placeLabel();
}

void LabeledEdit::changeEvent(QEvent *e)
{
    QLineEdit::changeEvent(e);
    if (e->type() == QEvent::FontChange)
        placeLabel();
}
