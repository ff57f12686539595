#pragma once

#include <QColor>
#include <QObject>

class LabeledEdit;

// The pool read-outs' headroom: hovering a count or its limit shows current / limit and the
// percentage; a count at PoolHeadroom::WarningPercent of its limit or more turns amber. Only a
// warning: no sound, no alarm state. It follows the read-outs' texts, whoever writes them.
// A read-out's own tooltip (the database failure reason) wins over the headroom.
class PoolHeadroomView : public QObject {
    Q_OBJECT
public:
    struct Pair {
        LabeledEdit *current;
        LabeledEdit *limit;
        QString caption; // "进程数"
    };

    PoolHeadroomView(QObject *parent, const QList<Pair> &pairs);

    // What hovering the read-out shows when it has no tooltip of its own; empty when unknown.
    QString headroomTip(const QObject *readOut) const;

    static inline const QColor Amber{0xFF, 0xBF, 0x00};

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh(int pair);

    QList<Pair> m_pairs;
    QList<QColor> m_normal; // each count's designed colour
};
