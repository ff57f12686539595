#include "UpgradeDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

// The real widget dialogs, answered by clicking their buttons from a timer inside their loop.
class TestUpgradeDialogs : public QObject {
    Q_OBJECT

private slots:
    void question_data();
    void question();
    void message();
    void progress();

private:
    // Clicks the button of the next modal message box and records what it showed.
    void answerNextBox(QMessageBox::StandardButton button);
    QString m_text, m_title;
    QWidget *m_parent = nullptr;
    Qt::TextFormat m_format = Qt::AutoText;
};

void TestUpgradeDialogs::answerNextBox(QMessageBox::StandardButton button)
{
    m_text.clear();
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this, poll, button] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll->deleteLater();
        poll->stop();
        m_text = box->text();
        m_title = box->windowTitle();
        m_parent = box->parentWidget();
        m_format = box->textFormat();
        box->button(button)->click();
    });
    poll->start(10);
}

void TestUpgradeDialogs::question_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("yes");
    QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    QTest::newRow("no") << int(QMessageBox::No) << false;
}

void TestUpgradeDialogs::question()
{
    QFETCH(int, button);
    QFETCH(bool, yes);
    QWidget window;
    window.show();
    UpgradeWidgetsUi ui(&window);
    answerNextBox(QMessageBox::StandardButton(button));
    QCOMPARE(ui.askUpgrade(QStringLiteral("2.0.0.2"), QStringLiteral("2.0.0.13")), yes);
    QVERIFY2(m_text.contains(QStringLiteral("2.0.0.2")), qPrintable(m_text));
    QVERIFY2(m_text.contains(QStringLiteral("2.0.0.13")), qPrintable(m_text));
    QCOMPARE(m_title, QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
    QCOMPARE(m_parent, &window);
}

void TestUpgradeDialogs::message()
{
    UpgradeWidgetsUi ui(nullptr);
    answerNextBox(QMessageBox::Ok);
    // A message quoting a path with markup in it shows the path as it is.
    const QString text = QStringLiteral("无法替换 /opt/<b>q</b>/qelvaro");
    ui.showMessage(text);
    QCOMPARE(m_text, text);
    QCOMPARE(m_format, Qt::PlainText);
}

void TestUpgradeDialogs::progress()
{
    QWidget window;
    window.show();
    UpgradeWidgetsUi ui(&window);
    int cancels = 0;
    ui.beginProgress([&cancels] { ++cancels; });
    QPointer<QProgressDialog> dialog = window.findChild<QProgressDialog *>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(!dialog->isModal()); // the monitors keep running during a download

    ui.setProgress(-1, -1);
    QCOMPARE(dialog->maximum(), 0);
    ui.setProgress(3 * 1024 * 1024, 4 * 1024 * 1024);
    QCOMPARE(dialog->maximum(), 1000);
    QCOMPARE(dialog->value(), 750);
    // Sizes beyond an int still scale.
    ui.setProgress(qint64(3) << 32, qint64(4) << 32);
    QCOMPARE(dialog->value(), 750);

    QPushButton *cancel = dialog->findChild<QPushButton *>();
    QVERIFY(cancel);
    cancel->click();
    QCOMPARE(cancels, 1);

    ui.endProgress();
    QTRY_VERIFY(!dialog);
    ui.setProgress(1, 2); // after the end nothing is left to update
}

QTEST_MAIN(TestUpgradeDialogs)
#include "tst_upgradedialogs.moc"
