#pragma once
// The login item: an XDG autostart entry that starts the login helper (Dawnlatch) when the
// user logs in, "$XDG_CONFIG_HOME/autostart/com.tarnwick.Dawnlatch.desktop". Installing
// writes it atomically; removing deletes it. Each answers whether it worked.

#include <QString>

class AutostartEntry {
public:
    // The entry's file name in the autostart folder.
    static QString fileName();
    // The entry's full path.
    static QString entryPath();
    // The login helper built beside this program: <program folder>/../loginhelper/dawnlatch,
    // canonical; empty when it does not exist.
    static QString defaultHelperPath();
    // Writes the entry starting `helperPath` (made absolute); false when the helper is not
    // an executable file or the entry cannot be written.
    static bool install(const QString& helperPath);
    // Deletes the entry; true when none is left (also when there was none).
    static bool remove();
    // The entry exists.
    static bool isInstalled();
    // `program` as the entry's Exec value: one argument in double quotes, with the quoting
    // and string escapes of desktop entries applied.
    static QString execValue(const QString& program);
};
