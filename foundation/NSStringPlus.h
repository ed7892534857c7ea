#pragma once
// Path operations on texts.

#include <QString>

namespace NSStringPlus {

// The relative path without its first component: "Trips/Rome/Day 1.m4a" (or
// "/Trips/Rome/Day 1.m4a") gives "Rome/Day 1.m4a"; a single name, "" and "/" give "";
// a missing text stays missing. Empty components (doubled or trailing slashes) are skipped.
QString stringByDeletingFirstPathComponent(const QString& path);

} // namespace NSStringPlus
