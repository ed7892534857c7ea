#pragma once
// The library's search controller as the library manager sees it: it sits between one
// search field and its listeners, forwards the field's editing events and announces the
// search text (after a pause in typing, or at once when the search button is clicked).
// The library manager is its only listener and rebuilds the shown tree on each announcement.
//
// The application registers the real controller through setFactory(); without a factory
// the manager has no search controller and always shows the whole tree.
//
// Main thread only.

#include <QString>

#include <functional>
#include <memory>

class TKSearchField;

// Listeners of the search controller; every operation is optional.
class TKSearchControllerDelegate {
public:
    virtual ~TKSearchControllerDelegate() = default;
    // The search text was announced.
    virtual void searchField(TKSearchField* field, const QString& text)
    {
        Q_UNUSED(field);
        Q_UNUSED(text);
    }
    virtual void searchFieldShouldBeginEditing(TKSearchField* field) { Q_UNUSED(field); }
    virtual void searchFieldShouldEndEditing(TKSearchField* field) { Q_UNUSED(field); }
    virtual void searchBarTextDidEndEditing(TKSearchField* field) { Q_UNUSED(field); }
};

class TKSearchControllerInterface {
public:
    virtual ~TKSearchControllerInterface() = default;

    // The field; made on demand (100 by 45) when there is none.
    virtual TKSearchField* searchField() = 0;
    // Takes the field when it differs (null: none).
    virtual void setSearchField(TKSearchField* field) = 0;
    // The field's text (empty: no search).
    virtual QString text() const = 0;
    // Listeners are not owned; null and duplicates are ignored.
    virtual void addDelegate(TKSearchControllerDelegate* delegate) = 0;
    virtual void removeDelegate(TKSearchControllerDelegate* delegate) = 0;

    using Factory = std::function<std::unique_ptr<TKSearchControllerInterface>()>;
    // The maker of the library's search controller (an empty function removes it).
    static void setFactory(Factory factory) { factoryStorage() = std::move(factory); }
    // A new controller from the factory, or null without one.
    static std::unique_ptr<TKSearchControllerInterface> make()
    {
        const Factory& f = factoryStorage();
        return f ? f() : nullptr;
    }

private:
    static Factory& factoryStorage()
    {
        static Factory factory;
        return factory;
    }
};
