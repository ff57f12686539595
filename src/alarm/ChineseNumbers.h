#pragma once

#include <QString>

// Numbers as Chinese words, for a speech synthesizer that reads "23.5" as 二十三五.
//
// The number is taken as text, as the read-outs show it, so the words say exactly the digits
// shown: "65.0" is 六十五点零, "0.05" 零点零五, "-1.2" 负一点二, "215" 二百一十五,
// "100000" 十万. A trailing "%" reads as 百分之…. Anything that is not a plain decimal number
// (surrounding spaces aside) comes back unchanged.
QString ChineseNumber(const QString &shown);

// A percentage given without its sign: "69.2" → 百分之六十九点二.
QString ChinesePercent(const QString &shown);

// A count of things before a measure word: 2 is 两 (两条), anything else as ChineseNumber.
QString ChineseCount(int n);

// Each digit by itself: "65910103" → 六五九一零一零三 (identifiers, codes).
QString ChineseDigits(const QString &digits);

// Runs of ASCII digits inside a text: up to four digits read as a number (3号室 → 三号室,
// 12号 → 十二号), longer runs digit by digit, as an identifier is read.
QString ChineseDigitRuns(const QString &text);
