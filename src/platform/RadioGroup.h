#pragma once
// A captioned group of radio buttons, one per entry of its "items" property,
// with the index of the chosen entry (-1: none).
#include <QGroupBox>
#include <vector>

class QButtonGroup;
class QRadioButton;

class TRadioGroup : public QGroupBox {
    Q_OBJECT
public:
    explicit TRadioGroup(QWidget* parent = nullptr);
    // Builds the buttons from the "items" property of the form description.
    void SetItems(const QStringList& items);
    int ItemCount() const { return static_cast<int>(buttons_.size()); }
    int ItemIndex() const;
    // Below -1 counts as -1 (no entry), above the last entry as the last one.
    void SetItemIndex(int index);
    QRadioButton* Button(int index) const { return buttons_[static_cast<size_t>(index)]; }

signals:
    void Click();  // the user chose an entry

protected:
    // Focus goes to the chosen entry, so the arrow keys move the choice.
    void focusInEvent(QFocusEvent* event) override;

private:
    QButtonGroup* group_;
    std::vector<QRadioButton*> buttons_;
};
