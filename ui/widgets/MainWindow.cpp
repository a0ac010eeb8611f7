#include "MainWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <array>
#include <utility>
#include <vector>

#include "FramePanel.h"
#include "PanelState.h"
#include "StatusBoard.h"
#include "TabStrip.h"

namespace bv5 {

namespace {

// Client area and the places of the controls, in pixels; the layout is fixed.
constexpr int kClientWidth = 219;
constexpr int kClientHeight = 349;
constexpr QRect kTabsMainRect(0, 0, 217, 321);
constexpr QRect kCmdActiveRect(112, 324, 52, 22);
constexpr QRect kCmdExitRect(166, 324, 51, 22);
constexpr int kMargin = 4;
constexpr int kRowHeight = 18;
constexpr int kComboHeight = 20;
constexpr int kSwitchPitch = 24;     // between two switches of a row
constexpr int kSwitchRowPitch = 40;  // between the two rows of eight
constexpr int kBoxSize = 16;
constexpr int kLabelHeight = 13;
constexpr int kSwitchGridHeight = kSwitchRowPitch + kLabelHeight + kBoxSize + 2;
constexpr int kPortComboWidth = 92;
constexpr int kSaveWidth = 80;
constexpr int kSaveHeight = 22;
// Columns shared by the listening row and the reply rows.
constexpr int kRowNumberX = 4;
constexpr int kRowNumberWidth = 62;
constexpr int kAddressX = 68;
constexpr int kAddressWidth = 92;
constexpr int kPortX = 164;
constexpr int kPortWidth = 39;
constexpr int kReplyPitch = 20;
// Values that change once per message or per tick (journals, input indicators,
// output switches) are shown together at most once per frame of a 60 Hz screen.
constexpr int kRefreshIntervalMs = 16;

const QString kStaleInputs =
    QStringLiteral("Entrées inconnues : la carte ne répond plus depuis %1");
const QString kReadBackDiffers = QStringLiteral("Commandée %1, relue %2");
const QString kStateOn = QStringLiteral("active");
const QString kStateOff = QStringLiteral("inactive");

// The frame that holds each association row.
constexpr std::array<int, kAssociationRows> kRowFrames = {5, 0, 6, 7, 8, 9, 10, 11};
// lblOut: 0..15 output bits, 16..23 reply rows, 24..151 grid columns by row.
constexpr int kLblOutReplyRows = 16;
constexpr int kLblOutGrid = 24;

QString Name(const char* name) {
    return QString::fromLatin1(name);
}
QString Indexed(const char* name, int index) {
    return QString::fromLatin1(name) + u'_' + QString::number(index);
}

template <typename W>
W* Named(W* widget, const QString& name) {
    widget->setObjectName(name);
    return widget;
}

// Shows a check box value without emitting: 0 unchecked, 1 checked, 2 the
// third (indeterminate) state.
void ShowCheck(QCheckBox* box, int value) {
    const QSignalBlocker block(box);
    box->setTristate(value == 2);
    box->setCheckState(value == 2   ? Qt::PartiallyChecked
                       : value == 1 ? Qt::Checked
                                    : Qt::Unchecked);
}

int CheckValue(bool checked) {
    return checked ? 1 : 0;
}

void ShowCombo(QComboBox* box, const ControlValue& state) {
    const QSignalBlocker block(box);
    bool same = box->count() == state.items.size();
    for (int i = 0; same && i < box->count(); ++i) same = box->itemText(i) == state.items.at(i);
    if (!same) {
        box->clear();
        box->addItems(state.items);
    }
    if (box->currentIndex() != state.value) box->setCurrentIndex(state.value);
    box->setEnabled(state.enabled);
}

// Leaves the cursor alone when the box already shows the text (the operator's
// own edit coming back).
void ShowText(QLineEdit* edit, const ControlValue& state) {
    if (edit->text() != state.text) {
        const QSignalBlocker block(edit);
        edit->setText(state.text);
    }
    edit->setEnabled(state.enabled);
}

// Shows a journal as the panel holds it. Between two refreshes the panel only
// adds lines on top, or empties the journal when it is full: when the shown
// lines are still the bottom of the panel's, the new ones go in on top in one
// insertion; otherwise the (short) list is rebuilt at once.
void ShowJournal(QListWidget* list, const QStringList& lines) {
    const int shown = list->count();
    const qsizetype added = lines.size() - shown;
    bool onTop = added >= 0;
    for (int i = 0; onTop && i < shown; ++i) onTop = list->item(i)->text() == lines.at(added + i);
    if (onTop) {
        if (added > 0) list->insertItems(0, lines.first(added));
        return;
    }
    list->clear();
    list->addItems(lines);
}

// Runs f(i) for index i, or for every index when i is out of range.
template <typename F>
void ForIndex(int index, int count, F f) {
    if (index >= 0 && index < count) {
        f(index);
    } else {
        for (int i = 0; i < count; ++i) f(i);
    }
}

}  // namespace

// The binding of the window to the panel: one table holds, for every member of
// every control, the widget that shows it; the control's kind (the panel's
// table) says how a value is shown and how the operator's action goes back.
class MainWindow::Binding {
  public:
    Binding(MainWindow* window, PanelState& panel, const StatusBoard& status)
        : w_(window), panel_(panel), status_(status) {
        for (int c = 0; c < kControlCount; ++c) {
            widgets_[static_cast<std::size_t>(c)].resize(
                static_cast<std::size_t>(PanelState::count(static_cast<Control>(c))));
        }
    }

    void build();
    void connectOperator();
    void showAll();
    // Shows one member, or every member of the control when index is -1.
    void show(Control control, int index);
    // A change made by the panel: shown now, or marked and shown by the next
    // refresh for the values that change once per message or per tick.
    void panelChanged(Control control, int index);
    void refresh();
    // The card's state changed: the marks of the inputs and outputs follow.
    void statusChanged();

  private:
    QWidget* widget(Control control, int index) const {
        return widgets_[static_cast<std::size_t>(control)][static_cast<std::size_t>(index)];
    }
    // Enters the widget in the table under the control's name (the name and
    // index, for an array).
    template <typename W>
    W* bind(Control control, int index, W* widget) {
        widgets_[static_cast<std::size_t>(control)][static_cast<std::size_t>(index)] = widget;
        const ControlInfo& info = PanelState::info(control);
        if (info.kind != ControlKind::Window) {
            widget->setObjectName(info.count == 1 ? Name(info.name) : Indexed(info.name, index));
        }
        return widget;
    }
    void showMember(Control control, int index, QWidget* widget);
    void showCheck(Control control, int index, QCheckBox* box);
    void connectMember(Control control, int index, QWidget* widget);

    QPushButton* makeButton(QWidget* parent, const QString& caption, const QRect& place);
    // Sixteen check boxes (control) under their numbered labels (labels,
    // from firstLabel on).
    void makeSwitchGrid(FramePanel* frame, int top, Control control, Control labels,
                        int firstLabel);
    void buildGeneral(QWidget* page);
    void buildReseau(QWidget* page);
    void buildDivers(QWidget* page);
    void buildTraitement(QWidget* page);

    MainWindow* w_;
    PanelState& panel_;
    const StatusBoard& status_;
    // What the snapshot says of the card: away since when (null while it
    // reads), what it reads back of its outputs and which differ.
    QDateTime awaySince_;
    std::uint32_t readBack_ = 0;
    std::uint32_t mismatch_ = 0;
    std::array<std::vector<QWidget*>, kControlCount> widgets_;
    std::array<QPushButton*, 2> save_{};

    QTimer refreshTimer_;
    bool inPending_ = false;
    bool outPending_ = false;
    std::array<bool, 2> journalPending_{};
};

QPushButton* MainWindow::Binding::makeButton(QWidget* parent, const QString& caption,
                                             const QRect& place) {
    auto* button = new QPushButton(caption, parent);
    button->setGeometry(place);
    return button;
}

// Sixteen check boxes in two rows of eight under their numbered labels,
// centred in the frame. Boxes keep their places when others are hidden.
void MainWindow::Binding::makeSwitchGrid(FramePanel* frame, int top, Control control,
                                         Control labels, int firstLabel) {
    const int left = (frame->width() - 8 * kSwitchPitch) / 2;
    for (int i = 0; i < kChannels; ++i) {
        const int x = left + (i % 8) * kSwitchPitch;
        const int y = top + (i / 8) * kSwitchRowPitch;
        const int n = firstLabel + i;
        auto* label = bind(labels, n, new QLabel(panel_.text(labels, n), frame));
        label->setAlignment(Qt::AlignCenter);
        label->setGeometry(x, y, kSwitchPitch, kLabelHeight);
        auto* box = bind(control, i, new QCheckBox(frame));
        box->setGeometry(x + (kSwitchPitch - kBoxSize) / 2, y + kLabelHeight + 1, kBoxSize,
                         kBoxSize);
    }
}

void MainWindow::Binding::build() {
    w_->setObjectName(Name("Frm_Main"));
    bind(Control::Caption, 0, w_);
    QFont font(Name("Sans Serif"), 8);
    font.setStyleHint(QFont::SansSerif);
    w_->setFont(font);
    w_->setFixedSize(kClientWidth, kClientHeight);

    auto* tabsMain = bind(Control::SftTabsMain, 0, new TabStrip(w_));
    tabsMain->setGeometry(kTabsMainRect);
    buildGeneral(tabsMain->addTab(QStringLiteral("Général")));
    buildReseau(tabsMain->addTab(QStringLiteral("Réseau")));
    buildDivers(tabsMain->addTab(QStringLiteral("Divers")));
    buildTraitement(tabsMain->addTab(QStringLiteral("Traitement")));

    bind(Control::cmdActive, 0, makeButton(w_, panel_.text(Control::cmdActive), kCmdActiveRect));
    bind(Control::cmdExit, 0, makeButton(w_, QStringLiteral("Quitter"), kCmdExitRect));
}

void MainWindow::Binding::buildGeneral(QWidget* page) {
    auto* card = Named(new FramePanel(QString(), page), Name("MyFrameR8U8"));
    card->setGeometry(page->rect().adjusted(2, 2, -2, -2));
    const int inner = card->width() - 2 * kMargin;

    auto* boardNo = bind(Control::cbxBoardNo, 0, new QComboBox(card));
    boardNo->setGeometry(kMargin, kMargin, inner, kComboHeight);

    // Output above input, each frame with its port list in the caption band.
    int top = kMargin + kComboHeight + kMargin;
    auto makeCardFrame = [&](Control frameControl, const QString& caption, Control port) {
        auto* frame = bind(frameControl, 0, new FramePanel(caption, card));
        frame->setGeometry(kMargin, top, inner,
                           frame->bandHeight() + kMargin + kSwitchGridHeight + kMargin);
        frame->setBandWidget(bind(port, 0, new QComboBox(frame)), kPortComboWidth);
        top += frame->height() + kMargin;
        return frame;
    };
    auto* output =
        makeCardFrame(Control::MyFrameOutput, QStringLiteral("Output"), Control::cbxOutputPort);
    makeSwitchGrid(output, output->bandHeight() + kMargin, Control::cbxOut, Control::lblOut, 0);
    auto* input =
        makeCardFrame(Control::MyFrameInput, QStringLiteral("Input"), Control::cbxInputPort);
    makeSwitchGrid(input, input->bandHeight() + kMargin, Control::cbxIn, Control::lblIn, 0);
    // Indicators show the inputs read from the card; the operator cannot set them.
    for (int i = 0; i < kChannels; ++i) {
        QWidget* box = widget(Control::cbxIn, i);
        box->setAttribute(Qt::WA_TransparentForMouseEvents);
        box->setFocusPolicy(Qt::NoFocus);
    }
}

void MainWindow::Binding::buildReseau(QWidget* page) {
    const int frameWidth = page->width() - 2 * kMargin;

    auto* listen =
        Named(new FramePanel(QStringLiteral("Adresse d'écoute"), page), Indexed("MyFrameUDP", 2));
    listen->setGeometry(kMargin, kMargin, frameWidth,
                        listen->bandHeight() + 2 + kRowHeight + kMargin);
    const int listenY = listen->bandHeight() + 2;
    auto* checkEcoute =
        bind(Control::CheckEcoute, 0, new QCheckBox(QStringLiteral("Activer"), listen));
    checkEcoute->setAutoFillBackground(true);  // white, like its frame
    checkEcoute->setGeometry(kRowNumberX, listenY, kRowNumberWidth, kRowHeight);
    bind(Control::TexteAdresseEcoute, 0, new QLineEdit(listen))
        ->setGeometry(kAddressX, listenY, kAddressWidth, kRowHeight);
    bind(Control::TextePortEcoute, 0, new QLineEdit(listen))
        ->setGeometry(kPortX, listenY, kPortWidth, kRowHeight);

    auto* replies = Named(new FramePanel(QStringLiteral("Adresses de réponse"), page),
                          Indexed("MyFrameUDP", 1));
    const int repliesTop = listen->geometry().bottom() + 1 + kMargin;
    replies->setGeometry(kMargin, repliesTop, frameWidth,
                         replies->bandHeight() + 2 + kReplyRows * kReplyPitch + kMargin);
    for (int k = 0; k < kReplyRows; ++k) {
        const int y = replies->bandHeight() + 2 + k * kReplyPitch;
        const int n = kLblOutReplyRows + k;
        auto* number =
            bind(Control::lblOut, n, new QLabel(panel_.text(Control::lblOut, n), replies));
        number->setGeometry(kRowNumberX, y, kRowNumberWidth, kRowHeight);
        number->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        bind(Control::TexteAdresseReponse, k, new QLineEdit(replies))
            ->setGeometry(kAddressX, y, kAddressWidth, kRowHeight);
        bind(Control::TextePortReponse, k, new QLineEdit(replies))
            ->setGeometry(kPortX, y, kPortWidth, kRowHeight);
    }

    save_[0] =
        Named(makeButton(page, QStringLiteral("Sauvegarder"),
                         QRect(page->width() - kMargin - kSaveWidth,
                               page->height() - kMargin - kSaveHeight, kSaveWidth, kSaveHeight)),
              Indexed("CommandSave", 0));
}

void MainWindow::Binding::buildDivers(QWidget* page) {
    const QRect saveRect(page->width() - kMargin - kSaveWidth,
                         page->height() - kMargin - kSaveHeight, kSaveWidth, kSaveHeight);
    auto* tabsDivers = bind(Control::SftTabsDivers, 0, new TabStrip(page));
    tabsDivers->setGeometry(kMargin, kMargin, page->width() - 2 * kMargin,
                            saveRect.top() - 2 * kMargin);

    for (int r = 0; r < kAssociationRows; ++r) {
        QWidget* rowPage = tabsDivers->addTab(QString::number(r + 1));
        auto* frame =
            Named(new FramePanel(QStringLiteral("Contacts associés %1").arg(r + 1), rowPage),
                  Indexed("MyFrameUDP", kRowFrames[static_cast<std::size_t>(r)]));
        frame->setGeometry(rowPage->rect().adjusted(2, 2, -2, -2));

        auto* combo = bind(Control::ComboContactAssocie, r, new QComboBox(frame));
        combo->setGeometry(kMargin, frame->bandHeight() + kMargin, frame->width() - 2 * kMargin,
                           kComboHeight);
        makeSwitchGrid(frame, combo->geometry().bottom() + 1 + kMargin, AssociationMask(r),
                       Control::lblOut, kLblOutGrid + r * kChannels);
    }

    save_[1] =
        Named(makeButton(page, QStringLiteral("Sauvegarder"), saveRect), Indexed("CommandSave", 1));
}

void MainWindow::Binding::buildTraitement(QWidget* page) {
    const int frameWidth = page->width() - 2 * kMargin;
    const int frameHeight = (page->height() - 3 * kMargin) / 2;
    const std::array<QString, 2> captions = {QStringLiteral("Données arrivées"),
                                             QStringLiteral("Données traitées")};
    for (int i = 0; i < 2; ++i) {
        auto* frame = Named(new FramePanel(captions[static_cast<std::size_t>(i)], page),
                            Indexed("MyFrameUDP", 3 + i));
        frame->setGeometry(kMargin, kMargin + i * (frameHeight + kMargin), frameWidth, frameHeight);
        auto* list = bind(Control::ListeData, i, new QListWidget(frame));
        list->setGeometry(frame->contentRect().adjusted(1, 1, -1, -1));
        list->setUniformItemSizes(true);
    }
}

// Operator actions go to the panel's setters, which run the handlers; the
// widget then shows what the panel holds (a refused value snaps back).
void MainWindow::Binding::connectMember(Control control, int index, QWidget* widget) {
    switch (PanelState::info(control).kind) {
        case ControlKind::Tabs:
            QObject::connect(static_cast<TabStrip*>(widget), &TabStrip::tabActivated, w_,
                             [this, control, index](int tab) {
                                 panel_.setValue(control, index, tab);
                                 show(control, index);
                             });
            break;
        case ControlKind::Combo:
            QObject::connect(static_cast<QComboBox*>(widget), &QComboBox::activated, w_,
                             [this, control, index](int item) {
                                 panel_.setValue(control, index, item);
                                 show(control, index);
                             });
            break;
        case ControlKind::Check:
            // Indicators show what the card reads: a click that gets through
            // anyway snaps back to the panel's value.
            QObject::connect(static_cast<QCheckBox*>(widget), &QCheckBox::clicked, w_,
                             [this, control, index](bool checked) {
                                 if (control != Control::cbxIn) {
                                     panel_.setValue(control, index, CheckValue(checked));
                                 }
                                 show(control, index);
                             });
            break;
        case ControlKind::Text:
            QObject::connect(static_cast<QLineEdit*>(widget), &QLineEdit::textEdited, w_,
                             [this, control, index](const QString& text) {
                                 panel_.setText(control, index, text);
                             });
            break;
        case ControlKind::Window:
        case ControlKind::Label:
        case ControlKind::Frame:
        case ControlKind::Button:
        case ControlKind::List:
            break;  // nothing the operator changes in place
    }
}

void MainWindow::Binding::connectOperator() {
    for (int c = 0; c < kControlCount; ++c) {
        const auto control = static_cast<Control>(c);
        for (int i = 0; i < PanelState::count(control); ++i) {
            if (QWidget* w = widget(control, i)) connectMember(control, i, w);
        }
    }
    // The buttons leave as the window's signals, for the application.
    QObject::connect(static_cast<QPushButton*>(widget(Control::cmdActive, 0)),
                     &QPushButton::clicked, w_, [this] { Q_EMIT w_->cmdActiveClicked(); });
    QObject::connect(static_cast<QPushButton*>(widget(Control::cmdExit, 0)), &QPushButton::clicked,
                     w_, [this] { Q_EMIT w_->cmdExitClicked(); });
    for (int i = 0; i < 2; ++i) {
        QObject::connect(save_[static_cast<std::size_t>(i)], &QPushButton::clicked, w_,
                         [this, i] { Q_EMIT w_->commandSaveClicked(i); });
    }

    // Panel to widgets.
    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(kRefreshIntervalMs);
    QObject::connect(&refreshTimer_, &QTimer::timeout, w_, [this] { refresh(); });
    QObject::connect(&panel_, &PanelState::changed, w_,
                     [this](Control control, int index) { panelChanged(control, index); });
    QObject::connect(&status_, &StatusBoard::cardChanged, w_, [this] { statusChanged(); });
    QObject::connect(&status_, &StatusBoard::readBackChanged, w_, [this] { statusChanged(); });
}

void MainWindow::Binding::statusChanged() {
    const StatusSnapshot snapshot = status_.snapshot();
    if (snapshot.card.awaySince != awaySince_) {
        awaySince_ = snapshot.card.awaySince;
        inPending_ = true;
    }
    if (snapshot.outputs.readBackWord != readBack_ || snapshot.outputs.mismatchWord != mismatch_) {
        readBack_ = snapshot.outputs.readBackWord;
        mismatch_ = snapshot.outputs.mismatchWord;
        outPending_ = true;
    }
    if ((inPending_ || outPending_) && !refreshTimer_.isActive()) refreshTimer_.start();
}

// A burst of commands changes a switch and adds two journal lines per message,
// and the drain hands the event loop back every few milliseconds: shown at
// once, every message would repaint the window. Those values are only marked here;
// the refresh shows them all together, no later than one frame after the first
// mark (the timer is not restarted, so a steady stream cannot hold it off).
// Everything that decides what the operator can click or type (visibility,
// enabled states, lists, texts) is still shown at once.
void MainWindow::Binding::panelChanged(Control control, int index) {
    switch (control) {
        case Control::cbxIn:
        case Control::cbxOut:
            ForIndex(index, kChannels, [this, control](int i) {
                widget(control, i)->setVisible(panel_.visible(control, i));
            });
            (control == Control::cbxIn ? inPending_ : outPending_) = true;
            break;
        case Control::ListeData:
            ForIndex(index, 2,
                     [this](int i) { journalPending_[static_cast<std::size_t>(i)] = true; });
            break;
        default:
            show(control, index);
            return;
    }
    if (!refreshTimer_.isActive()) refreshTimer_.start();
}

void MainWindow::Binding::refresh() {
    if (std::exchange(inPending_, false)) show(Control::cbxIn, -1);
    if (std::exchange(outPending_, false)) show(Control::cbxOut, -1);
    for (int i = 0; i < 2; ++i) {
        if (std::exchange(journalPending_[static_cast<std::size_t>(i)], false)) {
            show(Control::ListeData, i);
        }
    }
}

void MainWindow::Binding::showAll() {
    for (int c = 0; c < kControlCount; ++c) show(static_cast<Control>(c), -1);
}

void MainWindow::Binding::show(Control control, int index) {
    ForIndex(index, PanelState::count(control), [this, control](int i) {
        if (QWidget* w = widget(control, i)) showMember(control, i, w);
    });
}

// Shows one member as the panel holds it, as its kind says.
void MainWindow::Binding::showMember(Control control, int index, QWidget* widget) {
    const ControlValue& state = panel_.at(control, index);
    switch (PanelState::info(control).kind) {
        case ControlKind::Window:
            widget->setWindowTitle(state.text);
            break;
        case ControlKind::Tabs:
            static_cast<TabStrip*>(widget)->setCurrentIndex(state.value);
            break;
        case ControlKind::Combo:
            ShowCombo(static_cast<QComboBox*>(widget), state);
            break;
        case ControlKind::Check:
            showCheck(control, index, static_cast<QCheckBox*>(widget));
            widget->setVisible(state.visible);
            break;
        case ControlKind::Label:
            widget->setVisible(state.visible);
            break;
        case ControlKind::Frame:
            widget->setEnabled(state.enabled);
            break;
        case ControlKind::Button:
            static_cast<QPushButton*>(widget)->setText(state.text);
            widget->setEnabled(state.enabled);
            break;
        case ControlKind::Text:
            ShowText(static_cast<QLineEdit*>(widget), state);
            break;
        case ControlKind::List:
            ShowJournal(static_cast<QListWidget*>(widget), state.items);
            break;
    }
}

void MainWindow::Binding::showCheck(Control control, int index, QCheckBox* box) {
    const int value = panel_.value(control, index);
    if (control == Control::cbxIn) {
        // While the card cannot be read the last values are no news: shown as
        // unknown, with since when in the tooltip.
        const bool stale = !awaySince_.isNull();
        ShowCheck(box, stale ? 2 : value);
        box->setToolTip(stale ? kStaleInputs.arg(awaySince_.toString(QStringLiteral("HH:mm:ss")))
                              : QString());
        return;
    }
    if (control == Control::cbxOut) {
        // An output the card reads back otherwise than it was switched shows
        // what the card reads, marked.
        const bool differs = ((mismatch_ >> index) & 1U) != 0;
        const int read = (readBack_ >> index) & 1U;
        ShowCheck(box, differs ? read : value);
        box->setStyleSheet(differs ? QStringLiteral("background-color: #f3a6a6") : QString());
        box->setToolTip(differs ? kReadBackDiffers.arg(value == 1 ? kStateOn : kStateOff,
                                                       read == 1 ? kStateOn : kStateOff)
                                : QString());
        return;
    }
    ShowCheck(box, value);
}

MainWindow::MainWindow(PanelState& panel, const StatusBoard& status, QWidget* parent)
    : QWidget(parent) {
    binding_ = std::make_unique<Binding>(this, panel, status);
    binding_->statusChanged();
    binding_->build();
    binding_->showAll();
    binding_->connectOperator();
}

MainWindow::~MainWindow() = default;

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    Q_EMIT closeRequested();
}

}  // namespace bv5
