/*
 * A line edit whose caption label is a sibling placed by hand to its left. applyLook turns the
 * look, colour and alarm colour into a palette or a style sheet. placeLabel re-anchors the label
 * after every move, resize or font change.
 */
#include "LabeledEdit.h"

#include <QEvent>
#include <QLabel>

LabeledEdit::LabeledEdit(QWidget *parent, const QString &caption, const QRect &geometry, Look look,
                         const QColor &color)
    : QLineEdit(parent), m_label(new QLabel(caption, parent)), m_look(look), m_color(color)
{
    m_label->setBuddy(this);
    applyLook();
    setGeometry(geometry);
    // Placed here as well, so the label is right before any move or resize event reaches the edit.
    placeLabel();
}

void LabeledEdit::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    applyLook();
}

void LabeledEdit::setAlarmColor(const QColor &color)
{
    if (color == m_alarmColor)
        return;
    m_alarmColor = color;
    applyLook();
}

void LabeledEdit::applyLook()
{
    QString sheet;
    // The alarm colour wins over the plain colour; with neither colour set, the sheet gets no
    // background part.
    const QString bg =
        m_alarmColor.isValid()
            ? QStringLiteral(" background: %1; color: white;").arg(m_alarmColor.name())
        : m_color.isValid() ? QStringLiteral(" background: %1;").arg(m_color.name())
                            : QString();
    switch (m_look) {
    case Look::Sunken:
        // An edit that was never coloured keeps the palette it inherits.
        if (m_color.isValid() || palette().isBrushSet(QPalette::Active, QPalette::Base)) {
            QPalette p = palette();
            p.setColor(QPalette::Base,
                       m_color.isValid() ? m_color : QPalette().color(QPalette::Base));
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
    // Comparing with the current sheet skips a needless re-polish when nothing has changed.
    if (!sheet.isEmpty() && sheet != styleSheet()) {
        // A new sheet re-polishes the edit, which would drop the font it inherited from the
        // window and move its label.
        const QFont f = font();
        setStyleSheet(sheet);
        if (font() != f)
            setFont(f);
    }
}

void LabeledEdit::placeLabel()
{
    m_label->setFont(font());
    m_label->adjustSize();
    const QRect g = geometry();
    // The label is right-aligned three pixels left of the edit and centred on it: an edit at (100,
    // 20), 21 high, with a 40×15 label puts the label at (57, 23).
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
