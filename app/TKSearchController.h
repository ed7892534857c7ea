#pragma once
// The library's search controller: it sits between one search field and its listeners
// (the library manager), forwards the field's editing events and announces the search
// text 1.3 s after the last edit, or at once when the search button (Return) is clicked.
//
// The field is not owned (it belongs to its parent widget); a field the controller makes on
// demand (100 x 45) and that nobody has taken into a widget is deleted with the controller.
// Listeners are not owned: a listener removed while an announcement is pending does not
// hear it. Main thread only.

#include "TKSearchControllerInterface.h"
#include "TKSearchField.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class TKSearchController : public QObject, public TKSearchControllerInterface, public TKSearchFieldDelegate {
    Q_OBJECT
public:
    // The pause after the last edit before the text is announced.
    static constexpr int kSearchDelayMs = 1300;

    explicit TKSearchController(QObject* parent = nullptr);
    ~TKSearchController() override;

    // TKSearchControllerInterface
    TKSearchField* searchField() override;
    void setSearchField(TKSearchField* field) override;
    QString text() const override;
    void addDelegate(TKSearchControllerDelegate* delegate) override;
    void removeDelegate(TKSearchControllerDelegate* delegate) override;

    // TKSearchFieldDelegate
    void searchFieldTextDidChange(TKSearchField* field, const QString& text) override;
    bool searchFieldShouldBeginEditing(TKSearchField* field) override;
    bool searchFieldShouldEndEditing(TKSearchField* field) override;
    void searchFieldTextDidEndEditing(TKSearchField* field) override;
    void searchFieldSearchButtonClicked(TKSearchField* field) override;

    // Announces the field's text to every listener now (cancels a pending announcement).
    void searchTextChanged();
    bool announcementPending() const { return m_timer.isActive(); }

private:
    template <typename Call>
    void forEachDelegate(Call call);

    QPointer<TKSearchField> m_field;
    QPointer<TKSearchField> m_madeField; // made by searchField(); deleted here unless it got a parent
    QList<TKSearchControllerDelegate*> m_delegates;
    QTimer m_timer;
};
