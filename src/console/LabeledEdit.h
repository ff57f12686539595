#pragma once

#include <QColor>
#include <QLineEdit>

class QLabel;

// An edit with its label to its left, placed by absolute geometry. The label is a sibling in the
// same parent and follows the edit when it moves or changes its font.
class LabeledEdit : public QLineEdit {
    Q_OBJECT
public:
    enum class Look {
        Sunken,    // the ordinary 3D border
        Flat,      // a plain one-pixel border
        Borderless // flat and without any border
    };

    LabeledEdit(QWidget *parent, const QString &caption, const QRect &geometry,
                Look look = Look::Sunken, const QColor &color = QColor());

    QLabel *EditLabel() const { return m_label; }
    Look look() const { return m_look; }
    // Background colour; invalid means the window colour.
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    // While valid, this background (with white text) wins over color(): an alarm the read-out's
    // figure raised and nobody has acknowledged.
    QColor alarmColor() const { return m_alarmColor; }
    void setAlarmColor(const QColor &color);

    // Gap between label and edit, in pixels.
    static constexpr int LabelSpacing = 3;

protected:
    void moveEvent(QMoveEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    void placeLabel();
    void applyLook();

    QLabel *m_label;
    Look m_look;
    QColor m_color;
    QColor m_alarmColor;
};
