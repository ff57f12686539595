#pragma once

#include <QString>

// The version a program file carries in its ".note.qelvaro.version" note as four decimal
// numbers joined by "." ("2.0.0.2"); "" when the file has no version data (or is no program
// file at all), "-1" when the file is damaged so the data cannot be read.
QString GetFileVersionText(const QString &FileName);

// Layout of the note, shared by the writer (VersionNote.cpp) and the reader.
namespace QelvaroVersionNote {
inline constexpr char Name[] = "Qelvaro"; // namesz = 8 with the terminating zero
inline constexpr unsigned Type = 0x5156;  // "VQ"
inline constexpr unsigned DescSize = 8;   // four 16-bit numbers
} // namespace QelvaroVersionNote
