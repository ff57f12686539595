/*
 * Runs the report and verify-report commands. RunReportCommand checks the arguments before any
 * application object exists, so bad arguments exit with 2 without the display or the database
 * being touched. It then starts an offscreen GUI application, has the report generated on a thread
 * of its own and maps the outcome onto the ReportExit codes. RunVerifyReportCommand checks one
 * file, passing the alarm history path from the settings, and maps the verdict onto VerifyExit.
 */
#include "ReportCommand.h"

#include "LoginName.h"

#include "data/AlarmHistory.h"
#include "data/DbWorker.h"
#include "data/QelvaroSettings.h"
#include "report/ComplianceReport.h"
#include "report/ReportRegister.h"

#include <QGuiApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void printError(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

// Starting at index 2 skips the program name and the command's own option.
QStringList arguments(int argc, char **argv, int from)
{
    QStringList args;
    for (int i = from; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

// Fonts and the PDF writer need a GUI application, but the command shows no window: the offscreen
// platform draws with the same fonts and needs no display, whatever the session has.
void useOffscreenPlatform()
{
    // The platform is chosen when the GUI application is constructed, so this must run before
    // that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

// Each option takes the next argument as its value. A value that starts with '-' is refused, so
// "--out --csv" reports a missing value instead of naming a file "--csv".
bool ParseReportArguments(const QStringList &args, ReportArguments &parsed, QString &error)
{
    QString from, to;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        QString *target = nullptr;
        if (a == QLatin1String("--from"))
            target = &from;
        else if (a == QLatin1String("--to"))
            target = &to;
        else if (a == QLatin1String("--out"))
            target = &parsed.out;
        else if (a == QLatin1String("--csv"))
            target = &parsed.csv;
        if (!target) {
            error = QStringLiteral("unknown argument \"%1\"").arg(a);
            return false;
        }
        // A second occurrence is found because its target already holds a value, e.g. --from given
        // twice fails.
        if (!target->isEmpty()) {
            error = QStringLiteral("%1 given twice").arg(a);
            return false;
        }
        if (i + 1 >= args.size() || args[i + 1].isEmpty() || args[i + 1].startsWith(u'-')) {
            error = QStringLiteral("%1 needs a value").arg(a);
            return false;
        }
        *target = args[++i];
    }
    // Only --csv may be left out.
    if (from.isEmpty() || to.isEmpty() || parsed.out.isEmpty()) {
        error = QStringLiteral("--from, --to and --out are required");
        return false;
    }
    const QDate first = QDate::fromString(from, QStringLiteral("yyyy-MM-dd"));
    const QDate last = QDate::fromString(to, QStringLiteral("yyyy-MM-dd"));
    if (!first.isValid() || !last.isValid()) {
        error = QStringLiteral("dates are written YYYY-MM-DD (\"%1\", \"%2\")").arg(from, to);
        return false;
    }
    // Equal dates would give an empty period and are refused as well.
    if (first >= last) {
        error = QStringLiteral("--to must be after --from (the period ends at the start of --to)");
        return false;
    }
    // The start of each day in local time (a day that starts with a clock change included).
    parsed.from = first.startOfDay();
    parsed.to = last.startOfDay();
    // csv is empty when not given and out never is, so only a given csv can match.
    if (parsed.csv == parsed.out) {
        error = QStringLiteral("--csv and --out name the same file");
        return false;
    }
    return true;
}

int RunReportCommand(int argc, char **argv)
{
    ReportArguments parsed;
    QString error;
    if (!ParseReportArguments(arguments(argc, argv, 2), parsed, error)) {
        printError(QStringLiteral("qelvaro --report: %1\n"
                                  "usage: qelvaro --report --from YYYY-MM-DD --to YYYY-MM-DD "
                                  "--out FILE.pdf [--csv FILE.csv]")
                       .arg(error));
        return ReportBadArguments;
    }
    useOffscreenPlatform();
    QGuiApplication app(argc, argv);
    // A local copy of the settings, which the worker thread reads.
    const QelvaroSettings settings = QelvaroSettings::instance();

    ReportRequest request;
    request.from = parsed.from;
    request.to = parsed.to;
    request.pdfPath = parsed.out;
    request.csvPath = parsed.csv;
    request.user = LoginName();
    ReportOutcome outcome;
    // Nothing in this command sets the flag.
    std::atomic<bool> cancel{false};
    // As from the window: on a thread of its own, with a connection of its own.
    std::thread worker([&] { outcome = GenerateComplianceReport(settings, request, {}, cancel); });
    // Joined at once, so this thread waits just as it would for a direct call.
    worker.join();

    int rc = ReportOk;
    switch (outcome.status) {
    case ReportOutcome::Done:
        std::printf("report: %s, %d pages, %d sensors\nsha256: %s\n",
                    parsed.out.toLocal8Bit().constData(), outcome.pages, outcome.sensors,
                    outcome.sha256.constData());
        if (!parsed.csv.isEmpty())
            std::printf("excursions: %s\n", parsed.csv.toLocal8Bit().constData());
        break;
    case ReportOutcome::DatabaseFailed:
        rc = ReportDatabaseFailed;
        break;
    case ReportOutcome::EmptyPeriod:
        rc = ReportEmptyPeriod;
        break;
    case ReportOutcome::WriteFailed:
    // A cancelled report counts as not written.
    case ReportOutcome::Cancelled:
        rc = ReportNotWritten;
        break;
    }
    // The generator's message is printed only for a failure; success printed its summary above.
    if (rc != ReportOk)
        printError(QStringLiteral("qelvaro --report: %1").arg(outcome.message));
    // Flushed first, because the _Exit below would drop buffered output.
    std::fflush(nullptr);
    // A logon still stuck on a server that does not answer ends with the process.
    if (!DbWorker::waitForAll(std::chrono::milliseconds(1000)))
        std::_Exit(rc);
    return rc;
}

int RunVerifyReportCommand(int argc, char **argv)
{
    const QStringList args = arguments(argc, argv, 2);
    // Exactly one argument, and not an option, e.g. "--verify-report -x" is refused.
    if (args.size() != 1 || args[0].isEmpty() || args[0].startsWith(u'-')) {
        printError(QStringLiteral("qelvaro --verify-report: give exactly one file\n"
                                  "usage: qelvaro --verify-report FILE.pdf"));
        return VerifyBadArguments;
    }
    QCoreApplication app(argc, argv);
    const QelvaroSettings &settings = QelvaroSettings::instance();
    const QString history = AlarmHistory::optionsFrom(settings).path;
    const ReportVerification v = VerifyReport(args[0], history);
    // The verdict's text is printed whatever the verdict is.
    std::printf("%s", VerificationText(v, args[0]).toUtf8().constData());
    switch (v.verdict) {
    case ReportVerification::Unchanged:
        return VerifyUnchanged;
    case ReportVerification::Changed:
        return VerifyChanged;
    case ReportVerification::Foreign:
        return VerifyForeign;
    case ReportVerification::Unreadable:
        // Falls through to the return after the switch, so the code there also covers any verdict
        // the switch does not list.
        break;
    }
    return VerifyUnreadable;
}
