/*
 * Stands between one search field and a list of listeners. Edits only restart a single-shot timer;
 * when it fires, or at once on the search button, searchTextChanged reads the field's current text
 * and passes it to the listeners. Notices that editing begins or ends go through without delay.
 */
#include "TKSearchController.h"

#include "ViewPlus.h"

TKSearchController::TKSearchController(QObject* parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer); // never early: the pause is the user's
    m_timer.setInterval(kSearchDelayMs);
    connect(&m_timer, &QTimer::timeout, this, &TKSearchController::searchTextChanged);
}

TKSearchController::~TKSearchController()
{
    // Cleared only if still set to this controller, so a delegate installed by someone else stays.
    if (m_field && m_field->crossDelegate() == this)
        m_field->setCrossDelegate(nullptr);
    // A field that has been given a parent belongs to that parent and is left alone.
    if (m_madeField && !m_madeField->parent())
        delete m_madeField.data();
}

TKSearchField* TKSearchController::searchField()
{
    if (!m_field) {
        auto* field = new TKSearchField();
        field->setGeometry(0, 0, 100, 45);
        m_madeField = field;
        setSearchField(field);
    }
    return m_field;
}

void TKSearchController::setSearchField(TKSearchField* field)
{
    if (field == m_field)
        return;
    if (m_field && m_field->crossDelegate() == this)
        m_field->setCrossDelegate(nullptr);
    // The controller's own field is deleted when replaced, unless it has a parent or is the very
    // one being set again.
    if (m_madeField && m_madeField != field && !m_madeField->parent())
        delete m_madeField.data();
    m_field = field;
    if (field)
        field->setCrossDelegate(this);
}

QString TKSearchController::text() const
{
    return m_field ? m_field->text() : QString();
}

void TKSearchController::addDelegate(TKSearchControllerDelegate* delegate)
{
    if (delegate && !m_delegates.contains(delegate))
        m_delegates.append(delegate);
}

void TKSearchController::removeDelegate(TKSearchControllerDelegate* delegate)
{
    m_delegates.removeAll(delegate);
}

template <typename Call>
void TKSearchController::forEachDelegate(Call call)
{
    // A listener may remove others (or itself) while it is told.
    const QList<TKSearchControllerDelegate*> snapshot = m_delegates;
    // Checking the live list skips listeners removed during the round; ones added meanwhile are
    // first told in the next.
    for (TKSearchControllerDelegate* d : snapshot)
        if (m_delegates.contains(d))
            call(d);
}

void TKSearchController::searchFieldTextDidChange(TKSearchField* field, const QString& text)
{
    Q_UNUSED(field);
    Q_UNUSED(text);
    m_timer.start(); // restarts a pending one: only the last edit of a burst is announced
}

void TKSearchController::searchTextChanged()
{
    // After a direct call from the search button, a pending timer would announce the same text
    // again.
    m_timer.stop();
    const QString text = this->text();
    TKSearchField* field = m_field;
    forEachDelegate([&](TKSearchControllerDelegate* d) { d->searchField(field, text); });
}

// Listeners are told but cannot refuse, as the answer is always true.
bool TKSearchController::searchFieldShouldBeginEditing(TKSearchField* field)
{
    forEachDelegate([&](TKSearchControllerDelegate* d) { d->searchFieldShouldBeginEditing(field); });
    return true;
}

bool TKSearchController::searchFieldShouldEndEditing(TKSearchField* field)
{
    forEachDelegate([&](TKSearchControllerDelegate* d) { d->searchFieldShouldEndEditing(field); });
    return true;
}

void TKSearchController::searchFieldTextDidEndEditing(TKSearchField* field)
{
    forEachDelegate([&](TKSearchControllerDelegate* d) { d->searchBarTextDidEndEditing(field); });
}

void TKSearchController::searchFieldSearchButtonClicked(TKSearchField* field)
{
    searchTextChanged();
    if (field && NSViewPlus::isFirstResponder(field))
        field->clearFocus();
}
