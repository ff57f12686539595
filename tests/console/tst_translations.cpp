// Qt's own dialogs speak Chinese like the console's texts, whatever the locale says.

#include "ConsoleTest.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>

using namespace Qt::StringLiterals;

class TstTranslations : public QObject {
    Q_OBJECT
private slots:
    void standardButtons_data();
    void standardButtons();
};

// Each row names a standard button, stored as an int, and the Chinese text the box must show on
// it.
void TstTranslations::standardButtons_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("text");
    QTest::newRow("OK") << int(QMessageBox::Ok) << u"确定"_s;
    QTest::newRow("Cancel") << int(QMessageBox::Cancel) << u"取消"_s;
    QTest::newRow("Save") << int(QMessageBox::Save) << u"保存"_s;
}

void TstTranslations::standardButtons()
{
    QFETCH(int, button);
    QFETCH(QString, text);
    // LANG goes into the log so that a failing run shows its locale; the expected texts are the
    // same whatever its value.
    qInfo("LANG=%s", qgetenv("LANG").constData());
    QMessageBox box;
    box.setStandardButtons(QMessageBox::StandardButton(button));
    QAbstractButton *b = box.button(QMessageBox::StandardButton(button));
    QVERIFY(b);
    // Mnemonic ampersands are stripped, so only the visible characters are compared.
    QCOMPARE(b->text().remove(u'&'), text);
}

CONSOLE_TEST_MAIN(TstTranslations)
#include "tst_translations.moc"
