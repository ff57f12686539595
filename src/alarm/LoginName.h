#pragma once

#include <QString>

// The name the person at this console logged in with, for acknowledgements and shelves: the
// account's name, else $USER or $LOGNAME, else the numeric id. Never empty.
QString LoginName();
