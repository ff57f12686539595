#pragma once

#include "AlarmTransition.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// One sensor of a climate or stale-data alarm, as the window shows it.
struct SpokenSensor {
    QString label;       // its name from [sensors], or its id
    QString temperature; // the temperature as shown when it is out of tolerance, else empty
    QString humidity;    // the humidity as shown (a percentage, with or without "%") when out
};

// What is said after an alarm's recording: figures as the read-outs show them, so the words
// carry exactly the digits on the screen.
struct SpokenAlarm {
    AlarmMonitor monitor = AlarmMonitor::Pool;
    QString value;     // pool: the current processes; sampling: the lots waiting
    QString threshold; // pool: the process alarm point
    // climate: the sensors out of tolerance; stale: the sensors without new data (none: the
    // whole table stopped)
    QList<SpokenSensor> sensors;
};

// The words for one alarm, numbers already in Chinese words:
//   pool      连结池监测，进程数二百一十五，报警点二百一十
//   climate   温湿度报警，东调湿室北墙，湿度百分之六十九点二
//   sampling  抽检个数三十二
//   stale     数据中断，东调湿室北墙、六五九一零一零五
//   database  数据库连接中断
// A label's digit runs are read as in ChineseDigitRuns (an unnamed sensor's id digit by digit),
// and spaces between Chinese characters are dropped ("东调湿室 北墙" is one name).
QString SpokenDetail(const SpokenAlarm &alarm);

// The phrases for the alarms due together, in the order given. Up to `inFull` are spoken in
// full; with more, the first `inFull - 1` are, and one summary (另有两条报警) replaces the rest,
// so a round never says more than `inFull` phrases.
QStringList SpokenDetails(const QList<SpokenAlarm> &due, int inFull = 2);

// Words the synthesizer reads with the wrong tone or sound, each with what to hand it instead.
// espeak-ng's cmn-latn-pinyin voice takes pinyin with tone numbers inline between characters
// ("tiao2湿"): 调 in 调湿 is tiáo, while the voice's dictionary says diào.
using Pronunciations = QList<QPair<QString, QString>>;
const Pronunciations &DefaultPronunciations();
// Every word of the list replaced, longest words first, each part of the text replaced once.
QString ApplyPronunciations(const QString &text,
                            const Pronunciations &list = DefaultPronunciations());
