#pragma once
// The copy of the old library folder into a new one, offered when the user picks another
// library folder: every file of any extension and every sub-folder, recursively.
//
// It runs in two steps. plan() walks the old folder on the main thread and asks, for each
// recording ("m4a") or XML file whose name is already taken in the new folder, whether to
// replace it; any other file already there is left alone. run() then carries the plan out on
// any thread (the application runs it on the file-processing thread under the progress
// window).
//
// Folders are compared by their canonical paths, so another spelling of the same folder (a
// trailing slash, "..", a symlink) copies nothing, and the new folder is never copied into
// itself when it lies inside the old one. Symlinked folders are not followed, and only
// folders and regular files (or symlinks to files) are copied. A replaced file is written to
// a hidden temporary file beside it first and renamed over it only once the copy is
// complete, so a failed copy never loses the file that was there. Copies keep their
// source's modification date.

#include <QList>
#include <QString>

#include <functional>

class LibraryCopy {
public:
    struct Item {
        QString source;
        QString destination;
        // A folder to make (its content follows it in the plan); otherwise a file to copy.
        bool folder = false;
        // The destination file exists and the user agreed to replace it.
        bool replace = false;
    };
    using Plan = QList<Item>;

    // The items to copy from `source` into `destination`, folders before their content, in
    // name order. Empty unless both are existing folders, and empty when they are the same
    // folder. `askToReplace` gets the destination path of each existing "m4a" or "xml"
    // file (any case); true replaces it, false skips the entry.
    static Plan plan(const QString& source, const QString& destination,
                     const std::function<bool(const QString& path)>& askToReplace);

    // Carries out the plan in its order; each failure is logged ("ERROR::Unable to create
    // folder: %@", "ERROR::Unable to copy file to: %@") and the rest goes on; the content of
    // a folder that could not be made is left out. `progress` hears (done, total) after each
    // item. Answers the number of failed items.
    static int run(const Plan& plan, const std::function<void(int done, int total)>& progress = {});

    // Whether both paths name the same existing folder (canonical paths).
    static bool isSameFolder(const QString& a, const QString& b);
};
