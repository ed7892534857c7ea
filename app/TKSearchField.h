#pragma once
// The text field in which the user types the library search. It hands its editing events
// to one non-owning listener, its cross delegate (the search controller):
//   textDidChange        every edit by the user (not text set from code),
//   shouldBeginEditing   the field takes the focus,
//   shouldEndEditing,
//   textDidEndEditing    the field loses the focus,
//   searchButtonClicked  Return, also when the text did not change.
// Its look (border, centred placeholder) comes later; for now it is a plain line edit with
// the placeholder "Search". Main thread only.

#include <QLineEdit>

class TKSearchField;

// Listener of a search field; every operation is optional.
class TKSearchFieldDelegate {
public:
    virtual ~TKSearchFieldDelegate() = default;
    virtual void searchFieldTextDidChange(TKSearchField* field, const QString& text)
    {
        Q_UNUSED(field);
        Q_UNUSED(text);
    }
    // The answers are advisory; YES by default.
    virtual bool searchFieldShouldBeginEditing(TKSearchField* field)
    {
        Q_UNUSED(field);
        return true;
    }
    virtual bool searchFieldShouldEndEditing(TKSearchField* field)
    {
        Q_UNUSED(field);
        return true;
    }
    virtual void searchFieldTextDidEndEditing(TKSearchField* field) { Q_UNUSED(field); }
    virtual void searchFieldSearchButtonClicked(TKSearchField* field) { Q_UNUSED(field); }
};

class TKSearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit TKSearchField(QWidget* parent = nullptr);

    // Not owned; null: none.
    TKSearchFieldDelegate* crossDelegate() const { return m_crossDelegate; }
    void setCrossDelegate(TKSearchFieldDelegate* delegate) { m_crossDelegate = delegate; }

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    TKSearchFieldDelegate* m_crossDelegate = nullptr;
    bool m_editing = false; // between the focus-in and the focus-out that end editing
};
