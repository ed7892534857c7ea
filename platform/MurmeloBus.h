#pragma once
// The session-bus contract between Murmelo and its login helper Dawnlatch, shared by both
// programs. Murmelo owns its name for as long as it runs (the name is also the lock that
// keeps one Murmelo per session) and serves the instance interface at the object path; a
// second start calls OpenFiles and Activate there. Dawnlatch owns its own name while it
// waits, and Murmelo, finding it, sends the TERMINATEHELPER signal from the object path with
// its own name as the one argument.

#include <QString>

// The interface name as a literal, for Q_CLASSINFO("D-Bus Interface", ...).
#define MURMELO_BUS_INTERFACE "com.tarnwick.Murmelo"

namespace MurmeloBus {

inline const QString kMurmeloService = QStringLiteral("com.tarnwick.Murmelo");
inline const QString kHelperService = QStringLiteral("com.tarnwick.Dawnlatch");
inline const QString kObjectPath = QStringLiteral("/com/tarnwick/Murmelo");
inline const QString kInterface = QStringLiteral(MURMELO_BUS_INTERFACE);

// The signal that tells Dawnlatch to quit, and the argument it must carry.
inline const QString kTerminateHelper = QStringLiteral("TERMINATEHELPER");
inline const QString kTerminateHelperArgument = QStringLiteral("com.tarnwick.Murmelo");

// Methods of the instance interface: OpenFiles(as) with absolute paths, and Activate().
inline const QString kOpenFiles = QStringLiteral("OpenFiles");
inline const QString kActivate = QStringLiteral("Activate");
// The error both answer once the instance has begun to quit: the caller waits for the name
// and runs as the next instance.
inline const QString kQuittingError = QStringLiteral("com.tarnwick.Murmelo.Error.Quitting");

} // namespace MurmeloBus
