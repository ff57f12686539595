/*
 * Turns numbers shown as text into Chinese number words for speech. ChineseNumber checks for a
 * plain signed decimal, reads the integer part through integerWords, which splits it into groups
 * of four digits read by group and followed by their large unit, and reads the fraction digit by
 * digit with ChineseDigits. ChinesePercent and ChineseCount build on ChineseNumber, and
 * ChineseDigitRuns applies it or ChineseDigits to each digit run inside free text.
 */
#include "ChineseNumbers.h"

#include <QStringView>

namespace {

// Indexed by digit value 0..9; Digit[0] is also the 零 inserted for gaps.
constexpr char16_t Digit[] = u"零一二三四五六七八九";

bool allDigits(QStringView s)
{
    if (s.isEmpty())
        return false;
    for (QChar c : s)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// 0..9999 as words, without the leading 零 a group inside a larger number may need.
QString group(QStringView four)
{
    static constexpr char16_t Unit[] = u"千百十";
    QString out;
    // Set only after some digit has been written, so a group's leading zeros never produce 零.
    // Example: "1005" writes 一千, two zeros set the flag, then 零五 follows: 一千零五. Trailing zeros, as
    // in "1200", set it with nothing after.
    bool zeroPending = false;
    const qsizetype n = four.size();
    for (qsizetype i = 0; i < n; ++i) {
        const int d = four[i].unicode() - u'0';
        const qsizetype place = n - 1 - i; // 3 = thousands ... 0 = ones
        if (d == 0) {
            zeroPending = !out.isEmpty();
            continue;
        }
        if (zeroPending)
            out += Digit[0];
        zeroPending = false;
        out += Digit[d];
        if (place > 0)
            out += Unit[3 - place];
    }
    return out;
}

// An unsigned integer of digits; leading zeros are not read.
QString integerWords(QStringView digits)
{
    while (digits.size() > 1 && digits.front() == u'0')
        digits = digits.sliced(1);
    if (digits == u"0")
        return QString(Digit[0]);
    // Beyond 万亿 nobody says the number: read it as digits.
    static const QString Big[] = {QString(), QStringLiteral("万"), QStringLiteral("亿"),
                                  QStringLiteral("万亿")};
    // Sixteen digits are four groups, the most Big can name with indices 0..3.
    if (digits.size() > 16)
        return ChineseDigits(digits.toString());
    QString out;
    bool zeroPending = false;
    // The first group takes the leftover digits. Example: "10050" has 5 digits, so head is 1 and
    // groupIndex starts at 1: group "1" gives 一万, then "0050" gives 五十 and starts with 0, so 零
    // goes between: 一万零五十.
    qsizetype head = digits.size() % 4 == 0 ? 4 : digits.size() % 4;
    qsizetype at = 0;
    int groupIndex = int((digits.size() - 1) / 4);
    while (at < digits.size()) {
        const QStringView g = digits.sliced(at, head);
        const QString words = group(g);
        if (words.isEmpty()) {
            // An all-zero group only notes the gap: "100000001" reads 一亿, skips "0000", then 零一,
            // giving 一亿零一 without an empty 万.
            zeroPending = !out.isEmpty();
        } else {
            // 一万零五十, 一百万零一百: a gap before a group that does not fill its thousands.
            if (!out.isEmpty() && (zeroPending || g.front() == u'0'))
                out += Digit[0];
            zeroPending = false;
            out += words + Big[groupIndex];
        }
        at += head;
        head = 4;
        --groupIndex;
    }
    // 十五, 十万, but 一百一十.
    if (out.startsWith(u"一十"))
        out.remove(0, 1);
    return out;
}

} // namespace

QString ChineseDigits(const QString &digits)
{
    QString out;
    out.reserve(digits.size());
    for (QChar c : digits)
        out += (c >= u'0' && c <= u'9') ? QChar(Digit[c.unicode() - u'0']) : c;
    return out;
}

QString ChineseNumber(const QString &shown)
{
    QStringView s = QStringView(shown).trimmed();
    if (s.endsWith(u'%')) {
        const QString inner = s.chopped(1).trimmed().toString();
        const QString words = ChinesePercent(inner);
        // When the inner part is not a number ChinesePercent hands it back unchanged, and the
        // original text, spaces and % included, is returned.
        return words == inner ? shown : words;
    }
    QString sign;
    // A plus sign is dropped without a word; a minus becomes 负.
    if (s.startsWith(u'-') || s.startsWith(u'+')) {
        if (s.front() == u'-')
            sign = QStringLiteral("负");
        s = s.sliced(1);
    }
    const qsizetype dot = s.indexOf(u'.');
    const QStringView whole = dot < 0 ? s : s.first(dot);
    const QStringView fraction = dot < 0 ? QStringView() : s.sliced(dot + 1);
    // "5." and ".5" are not how a read-out shows a number.
    if (!allDigits(whole) || (dot >= 0 && !allDigits(fraction)))
        return shown;
    QString out = sign + integerWords(whole);
    if (dot >= 0)
        out += QStringLiteral("点") + ChineseDigits(fraction.toString());
    return out;
}

QString ChinesePercent(const QString &shown)
{
    const QString words = ChineseNumber(shown);
    if (words == shown)
        return shown;
    // 负百分之五 is how a negative share is said.
    if (words.startsWith(u"负"))
        return QStringLiteral("负百分之") + words.mid(1);
    return QStringLiteral("百分之") + words;
}

QString ChineseCount(int n)
{
    // Only exactly 2 takes the counting form; 12 or 20 go through ChineseNumber.
    if (n == 2)
        return QStringLiteral("两");
    return ChineseNumber(QString::number(n));
}

QString ChineseDigitRuns(const QString &text)
{
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        qsizetype j = i;
        while (j < text.size() && text[j] >= u'0' && text[j] <= u'9')
            ++j;
        if (j == i) {
            out += text[i++];
            continue;
        }
        const QString run = text.mid(i, j - i);
        // Up to four digits are read as a number with leading zeros dropped, so "0012" becomes 十二;
        // longer runs are read digit by digit.
        out += run.size() <= 4 ? ChineseNumber(run) : ChineseDigits(run);
        i = j;
    }
    return out;
}
