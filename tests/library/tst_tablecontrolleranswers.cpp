// How the library list combines the optional answers of its delegates.
#include "TKTableControllerProtocols.h"

#include <QtTest>

namespace {
// A delegate that answers every question with one fixed answer (or not at all).
class Answering : public TKTableControllerDelegate {
public:
    // Each question returns the same stored answer and ignores its arguments, which is why the
    // test can pass empty paths and a null cell.
    explicit Answering(std::optional<bool> answer) : m_answer(answer) {}
    std::optional<bool> moveItemsAtPaths(const QList<TKIndexPath>&, const TKIndexPath&) override
    {
        ++asked;
        return m_answer;
    }
    std::optional<bool> cellShouldEndEditing(TKTableViewCell*) override
    {
        ++asked;
        return m_answer;
    }
    std::optional<bool> importFiles(const QStringList&, const TKIndexPath&) override
    {
        ++asked;
        return m_answer;
    }
    // One counter for all three questions, so it tells how many delegates a round reached only if
    // it is read before the next round starts.
    int asked = 0;

private:
    std::optional<bool> m_answer;
};

// "Y", "N" or "-" (no answer) per delegate.
QList<std::optional<bool>> parse(const QString& s)
{
    // One list entry per character, in order. "-Y" gives no answer and then true, and an empty
    // string gives an empty list, which stands for having no delegates.
    QList<std::optional<bool>> out;
    for (QChar c : s)
        out.append(c == 'Y' ? std::optional<bool>(true) : c == 'N' ? std::optional<bool>(false) : std::nullopt);
    return out;
}
} // namespace

class TestTableControllerAnswers : public QObject {
    Q_OBJECT
private slots:
    void combinations_data()
    {
        QTest::addColumn<QString>("answers");
        QTest::addColumn<bool>("move");
        QTest::addColumn<int>("moveAsked");
        QTest::addColumn<bool>("endEditing");
        QTest::addColumn<bool>("import");
        // With nobody to ask, the three rules fall back differently: a move and an import count as
        // refused, while editing may end.
        QTest::newRow("no delegates") << "" << false << 0 << true << false;
        QTest::newRow("none answers") << "--" << false << 2 << true << false;
        // The recorder screen answers nothing to moves, the manager YES: the move happens.
        QTest::newRow("screen silent, manager yes") << "-Y" << true << 2 << true << true;
        // The first N ends the move round, so the second delegate is not asked and the count is 1.
        // The import rule goes on to the Y and takes that.
        QTest::newRow("first no stops") << "NY" << false << 1 << false << true;
        QTest::newRow("last answer counts") << "YN" << false << 2 << false << false;
        QTest::newRow("yes and silent") << "Y-" << true << 2 << true << true;
        QTest::newRow("all yes") << "YY" << true << 2 << true << true;
    }
    void combinations()
    {
        QFETCH(QString, answers);
        QList<Answering*> delegates;
        for (const auto& a : parse(answers))
            delegates.append(new Answering(a));
        const bool move = TKTableControllerAnswers::stopAtFirstNo(
            delegates, [](TKTableControllerDelegate* d) { return d->moveItemsAtPaths({}, {}); });
        // Summed before the other two rounds below, which raise the same counters.
        int asked = 0;
        for (auto* d : delegates)
            asked += d->asked;
        QTEST(move, "move");
        QTEST(asked, "moveAsked");
        QTEST(TKTableControllerAnswers::allYes(
                  delegates, [](TKTableControllerDelegate* d) { return d->cellShouldEndEditing(nullptr); }),
              "endEditing");
        QTEST(TKTableControllerAnswers::lastAnswer(
                  delegates, [](TKTableControllerDelegate* d) { return d->importFiles({}, {}); }),
              "import");
        qDeleteAll(delegates);
    }
};

QTEST_GUILESS_MAIN(TestTableControllerAnswers)
#include "tst_tablecontrolleranswers.moc"
