#pragma once
// The locales the date and time targets run in, one picked per input.
#include "platform/DateTime.h"

#include <QByteArray>
#include <cstdint>

inline void SelectLocale(uint8_t choice)
{
    static const char* const names[] = {"C", "en_US.UTF-8", "de_DE.UTF-8", "fi_FI.UTF-8"};
    const QByteArray name(names[choice % 4]);
    if (Locale::Name() != name)
        Locale::InitFromName(name);
    if (Locale::Name() != name)
        __builtin_trap();  // a locale missing on this machine would go unnoticed
}
