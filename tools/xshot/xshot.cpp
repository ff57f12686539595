// `xshot FILE [--every SECONDS]`: saves the screen of $DISPLAY as a PNG, once, or again every
// SECONDS until the X server goes away or the process is stopped. The file is replaced whole,
// so a viewer never sees half a picture.
#include <QGuiApplication>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

bool save(const QString &path)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const QPixmap shot = screen->grabWindow(0);
    QSaveFile file(path);
    return !shot.isNull() && file.open(QIODevice::WriteOnly) && shot.save(&file, "PNG") &&
           file.commit();
}

} // namespace

int main(int argc, char **argv)
{
    int every = 0;
    if (argc == 4 && std::strcmp(argv[2], "--every") == 0)
        every = std::atoi(argv[3]);
    if ((argc != 2 && argc != 4) || (argc == 4 && every <= 0)) {
        std::fprintf(stderr, "usage: xshot FILE [--every SECONDS]\n");
        return 2;
    }
    // The screen of the X server named by DISPLAY, whatever platform the caller's environment
    // names for the programs under test.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QString path = QString::fromLocal8Bit(argv[1]);
    if (every == 0)
        return save(path) ? 0 : 1;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, &app, [path] {
        if (!save(path))
            std::fprintf(stderr, "xshot: could not save %s\n", qPrintable(path));
    });
    timer.start(every * 1000);
    return app.exec();
}
