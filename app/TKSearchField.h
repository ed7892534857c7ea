#pragma once
// The text field in which the user types the library search. It draws its own thin rounded
// border (radius 3, grey 100) and its placeholder centred (Helvetica 13 px, grey 200) while
// the text is empty, and hands its editing events to one non-owning listener, its cross
// delegate (the search controller):
//   textDidChange        every edit by the user (not text set from code),
//   shouldBeginEditing   the first edit after the field took the focus; NO undoes that edit
//                        (and the next edit asks again),
//   textDidBeginEditing  editing began (after a YES),
//   shouldEndEditing,
//   textDidEndEditing    the field lost the focus after editing began,
//   searchButtonClicked  Return, also when the text did not change.
// Main thread only.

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
    // YES by default.
    virtual bool searchFieldShouldBeginEditing(TKSearchField* field)
    {
        Q_UNUSED(field);
        return true;
    }
    // Advisory (the focus has gone already); YES by default.
    virtual bool searchFieldShouldEndEditing(TKSearchField* field)
    {
        Q_UNUSED(field);
        return true;
    }
    virtual void searchFieldTextDidBeginEditing(TKSearchField* field) { Q_UNUSED(field); }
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

    // The placeholder drawn centred while the text is empty ("Search" at creation). Setting
    // the same text again changes nothing.
    const QString& customPlaceholderText() const { return m_customPlaceholderText; }
    void setCustomPlaceholderText(const QString& text);
    // Where the placeholder is drawn, in the field's coordinates (whole pixels).
    QRect placeholderRect() const;
    // Whether the user's editing began (a YES to shouldBeginEditing since the focus came).
    bool isEditing() const { return m_editing; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void userEdited(const QString& text);
    QFont placeholderFont() const;

    TKSearchFieldDelegate* m_crossDelegate = nullptr;
    QString m_customPlaceholderText;
    QString m_textBeforeEditing; // the text an edit refused at its beginning goes back to
    bool m_editing = false;      // between the accepted first edit and the focus-out
};
