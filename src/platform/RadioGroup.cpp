/*
 * Builds a group box of radio buttons, each added to a QButtonGroup with its entry index as id.
 * The group's checked id is therefore the chosen index, and a user click on an entry emits Click.
 */
#include "platform/RadioGroup.h"

#include <QButtonGroup>
#include <QFocusEvent>
#include <QRadioButton>
#include <QVBoxLayout>

TRadioGroup::TRadioGroup(QWidget* parent) : QGroupBox(parent), group_(new QButtonGroup(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(0);
    // idClicked follows user clicks, so choosing an entry through SetItemIndex's setChecked emits
    // no Click.
    connect(group_, &QButtonGroup::idClicked, this, &TRadioGroup::Click);
    setFocusPolicy(Qt::StrongFocus);
}

void TRadioGroup::focusInEvent(QFocusEvent* event)
{
    QGroupBox::focusInEvent(event);
    if (buttons_.empty())
        return;
    const int index = ItemIndex();
    // With no entry chosen (-1), focus goes to the first entry.
    buttons_[static_cast<size_t>(index < 0 ? 0 : index)]->setFocus(event->reason());
}

void TRadioGroup::SetItems(const QStringList& items)
{
    for (QRadioButton* b : buttons_)
        delete b;
    buttons_.clear();
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items[i], this);
        // The names are the group's object name followed by "Item0", "Item1", and so on.
        button->setObjectName(QStringLiteral("%1Item%2").arg(objectName()).arg(i));
        group_->addButton(button, i);
        layout()->addWidget(button);
        buttons_.push_back(button);
    }
}

int TRadioGroup::ItemIndex() const
{
    return group_->checkedId();
}

void TRadioGroup::SetItemIndex(int index)
{
    // With 3 entries, 7 becomes 2; with no entries, any index becomes -1 and only clears.
    if (index > ItemCount() - 1)
        index = ItemCount() - 1;
    if (index < 0) {
        // An exclusive group cannot uncheck its last checked button.
        group_->setExclusive(false);
        for (QRadioButton* b : buttons_)
            b->setChecked(false);
        group_->setExclusive(true);
        return;
    }
    buttons_[static_cast<size_t>(index)]->setChecked(true);
}
