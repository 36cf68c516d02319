#pragma once
// Fixtures for tests of the program's own windows and module inside the test
// process: recording the message boxes instead of showing them, and a
// database module configured from the connection file under the current HOME.
#include "platform/Application.h"

#include <QList>
#include <QStringList>

class TSQLModule;

// Records every message box while it lives; no box is ever shown modally.
class BoxRecorder {
public:
    BoxRecorder();
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;
    const QList<BoxRequest>& boxes() const { return boxes_; }
    QStringList texts() const;
    void clear() { boxes_.clear(); }

private:
    QList<BoxRequest> boxes_;
};

// Creates SQLModule through the application object, as the program's entry
// does (reading the connection files; HOME should point at a ScopedHome),
// and frees it again. Windows created meanwhile must be freed first.
class ModuleScope {
public:
    ModuleScope();
    ~ModuleScope();
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;
    TSQLModule* module() const;
};

// Sets the locale for the date and time texts (e.g. "de_DE.UTF-8") and
// restores the previous one afterwards.
class ScopedLocale {
public:
    explicit ScopedLocale(const QByteArray& name);
    ~ScopedLocale();

private:
    QByteArray previous_;
};
