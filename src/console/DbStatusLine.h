#pragma once

#include <QLabel>
#include <QList>

struct DbHealth;
class QLineEdit;

// The line beside the link that says why the read-outs show their failure values; hidden while
// the database answers. Its tooltip holds the whole text, which the line may have to cut.
class DbStatusLine : public QLabel {
    Q_OBJECT
public:
    explicit DbStatusLine(QWidget *parent);

    // Shows the health and puts the reason on every read-out that holds a failure value ("-2",
    // "失败"); the others lose it.
    // While the database answers, note (a tick slower than its period) is shown instead.
    void showHealth(const DbHealth &health, const QList<QLineEdit *> &readOuts,
                    const QString &note = {});
};
