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

#include "FramePanel.h"
#include "PanelState.h"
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

// The mask array of each association row, and the frame that holds the row.
constexpr std::array<const char*, kAssociationRows> kMaskNames = {
    "cbxOutAssocie",    "cbxOutAssocieBis", "cbxOutAssocieTer", "cbxOutAssocieQua",
    "cbxOutAssocieQui", "cbxOutAssocieSex", "cbxOutAssocieSep", "cbxOutAssocieOct"};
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

void ShowCombo(QComboBox* box, const ComboBox& state) {
    const QSignalBlocker block(box);
    bool same = box->count() == state.items.size();
    for (int i = 0; same && i < box->count(); ++i) same = box->itemText(i) == state.items.at(i);
    if (!same) {
        box->clear();
        box->addItems(state.items);
    }
    if (box->currentIndex() != state.index) box->setCurrentIndex(state.index);
    box->setEnabled(state.enabled);
}

// Leaves the cursor alone when the box already shows the text (the operator's
// own edit coming back).
void ShowText(QLineEdit* edit, const QString& text) {
    if (edit->text() == text) return;
    const QSignalBlocker block(edit);
    edit->setText(text);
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

}  // namespace

class MainWindow::Binding {
  public:
    Binding(MainWindow* window, PanelState& panel) : w_(window), panel_(panel) {}

    void build();
    void connectOperator();
    void showAll();
    void show(Control control, int index);
    // A change made by the panel: shown now, or marked and shown by the next
    // refresh for the values that change once per message or per tick.
    void panelChanged(Control control, int index);
    void refresh();

  private:
    // Runs f(i) for index i, or for every index when i is out of range.
    template <typename F>
    static void forIndex(int index, int count, F f) {
        if (index >= 0 && index < count) {
            f(index);
        } else {
            for (int i = 0; i < count; ++i) f(i);
        }
    }

    QPushButton* makeButton(QWidget* parent, const QString& name, const QString& caption,
                            const QRect& place);
    void makeSwitchGrid(FramePanel* frame, int top, std::array<QCheckBox*, kChannels>& boxes,
                        const std::function<QLabel*(int, QWidget*)>& makeLabel,
                        const std::function<QString(int)>& boxName);
    void buildGeneral(QWidget* page);
    void buildReseau(QWidget* page);
    void buildDivers(QWidget* page);
    void buildTraitement(QWidget* page);

    MainWindow* w_;
    PanelState& panel_;

    TabStrip* tabsMain_ = nullptr;
    TabStrip* tabsDivers_ = nullptr;
    QComboBox* boardNo_ = nullptr;
    QComboBox* inputPort_ = nullptr;
    QComboBox* outputPort_ = nullptr;
    FramePanel* frameInput_ = nullptr;
    FramePanel* frameOutput_ = nullptr;
    std::array<QCheckBox*, kChannels> in_{};
    std::array<QCheckBox*, kChannels> out_{};
    std::array<QLabel*, kChannels> lblIn_{};
    std::array<QLabel*, kLblOutCount> lblOut_{};
    QPushButton* cmdActive_ = nullptr;
    QPushButton* cmdExit_ = nullptr;
    std::array<QPushButton*, 2> save_{};
    QCheckBox* checkEcoute_ = nullptr;
    QLineEdit* adresseEcoute_ = nullptr;
    QLineEdit* portEcoute_ = nullptr;
    std::array<QLineEdit*, kReplyRows> adresseReponse_{};
    std::array<QLineEdit*, kReplyRows> portReponse_{};
    std::array<QComboBox*, kAssociationRows> contact_{};
    std::array<std::array<QCheckBox*, kChannels>, kAssociationRows> grid_{};
    std::array<QListWidget*, 2> journals_{};

    QTimer refreshTimer_;
    bool inPending_ = false;
    bool outPending_ = false;
    std::array<bool, 2> journalPending_{};
};

QPushButton* MainWindow::Binding::makeButton(QWidget* parent, const QString& name,
                                             const QString& caption, const QRect& place) {
    auto* button = Named(new QPushButton(caption, parent), name);
    button->setGeometry(place);
    return button;
}

// Sixteen check boxes in two rows of eight under their numbered labels,
// centred in the frame. Boxes keep their places when others are hidden.
void MainWindow::Binding::makeSwitchGrid(FramePanel* frame, int top,
                                         std::array<QCheckBox*, kChannels>& boxes,
                                         const std::function<QLabel*(int, QWidget*)>& makeLabel,
                                         const std::function<QString(int)>& boxName) {
    const int left = (frame->width() - 8 * kSwitchPitch) / 2;
    for (int i = 0; i < kChannels; ++i) {
        const int x = left + (i % 8) * kSwitchPitch;
        const int y = top + (i / 8) * kSwitchRowPitch;
        QLabel* label = makeLabel(i, frame);
        label->setAlignment(Qt::AlignCenter);
        label->setGeometry(x, y, kSwitchPitch, kLabelHeight);
        auto* box = Named(new QCheckBox(frame), boxName(i));
        box->setGeometry(x + (kSwitchPitch - kBoxSize) / 2, y + kLabelHeight + 1, kBoxSize,
                         kBoxSize);
        boxes[static_cast<std::size_t>(i)] = box;
    }
}

void MainWindow::Binding::build() {
    w_->setObjectName(Name("Frm_Main"));
    QFont font(Name("Sans Serif"), 8);
    font.setStyleHint(QFont::SansSerif);
    w_->setFont(font);
    w_->setFixedSize(kClientWidth, kClientHeight);

    tabsMain_ = Named(new TabStrip(w_), Name("SftTabsMain"));
    tabsMain_->setGeometry(kTabsMainRect);
    buildGeneral(tabsMain_->addTab(QStringLiteral("Général")));
    buildReseau(tabsMain_->addTab(QStringLiteral("Réseau")));
    buildDivers(tabsMain_->addTab(QStringLiteral("Divers")));
    buildTraitement(tabsMain_->addTab(QStringLiteral("Traitement")));

    cmdActive_ = makeButton(w_, Name("cmdActive"), panel_.cmdActiveCaption(), kCmdActiveRect);
    cmdExit_ = makeButton(w_, Name("cmdExit"), QStringLiteral("Quitter"), kCmdExitRect);
}

void MainWindow::Binding::buildGeneral(QWidget* page) {
    auto* card = Named(new FramePanel(QString(), page), Name("MyFrameR8U8"));
    card->setGeometry(page->rect().adjusted(2, 2, -2, -2));
    const int inner = card->width() - 2 * kMargin;

    boardNo_ = Named(new QComboBox(card), Name("cbxBoardNo"));
    boardNo_->setGeometry(kMargin, kMargin, inner, kComboHeight);

    // Output above input, each frame with its port list in the caption band.
    int top = kMargin + kComboHeight + kMargin;
    auto makeCardFrame = [&](const char* name, const QString& caption, const char* portName,
                             QComboBox*& port) {
        auto* frame = Named(new FramePanel(caption, card), Name(name));
        frame->setGeometry(kMargin, top, inner,
                           frame->bandHeight() + kMargin + kSwitchGridHeight + kMargin);
        port = Named(new QComboBox(frame), Name(portName));
        frame->setBandWidget(port, kPortComboWidth);
        top += frame->height() + kMargin;
        return frame;
    };
    frameOutput_ =
        makeCardFrame("MyFrameOutput", QStringLiteral("Output"), "cbxOutputPort", outputPort_);
    makeSwitchGrid(
        frameOutput_, frameOutput_->bandHeight() + kMargin, out_,
        [this](int i, QWidget* parent) {
            auto* label =
                Named(new QLabel(panel_.lblOut(i)->caption, parent), Indexed("lblOut", i));
            lblOut_[static_cast<std::size_t>(i)] = label;
            return label;
        },
        [](int i) { return Indexed("cbxOut", i); });

    frameInput_ =
        makeCardFrame("MyFrameInput", QStringLiteral("Input"), "cbxInputPort", inputPort_);
    makeSwitchGrid(
        frameInput_, frameInput_->bandHeight() + kMargin, in_,
        [this](int i, QWidget* parent) {
            auto* label = Named(new QLabel(panel_.lblIn(i)->caption, parent), Indexed("lblIn", i));
            lblIn_[static_cast<std::size_t>(i)] = label;
            return label;
        },
        [](int i) { return Indexed("cbxIn", i); });
    // Indicators show the inputs read from the card; the operator cannot set them.
    for (QCheckBox* box : in_) {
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
    checkEcoute_ = Named(new QCheckBox(QStringLiteral("Activer"), listen), Name("CheckEcoute"));
    checkEcoute_->setAutoFillBackground(true);  // white, like its frame
    checkEcoute_->setGeometry(kRowNumberX, listenY, kRowNumberWidth, kRowHeight);
    adresseEcoute_ = Named(new QLineEdit(listen), Name("TexteAdresseEcoute"));
    adresseEcoute_->setGeometry(kAddressX, listenY, kAddressWidth, kRowHeight);
    portEcoute_ = Named(new QLineEdit(listen), Name("TextePortEcoute"));
    portEcoute_->setGeometry(kPortX, listenY, kPortWidth, kRowHeight);

    auto* replies = Named(new FramePanel(QStringLiteral("Adresses de réponse"), page),
                          Indexed("MyFrameUDP", 1));
    const int repliesTop = listen->geometry().bottom() + 1 + kMargin;
    replies->setGeometry(kMargin, repliesTop, frameWidth,
                         replies->bandHeight() + 2 + kReplyRows * kReplyPitch + kMargin);
    for (int k = 0; k < kReplyRows; ++k) {
        const int y = replies->bandHeight() + 2 + k * kReplyPitch;
        const int n = kLblOutReplyRows + k;
        auto* number = Named(new QLabel(panel_.lblOut(n)->caption, replies), Indexed("lblOut", n));
        number->setGeometry(kRowNumberX, y, kRowNumberWidth, kRowHeight);
        number->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        lblOut_[static_cast<std::size_t>(n)] = number;
        auto* address = Named(new QLineEdit(replies), Indexed("TexteAdresseReponse", k));
        address->setGeometry(kAddressX, y, kAddressWidth, kRowHeight);
        auto* port = Named(new QLineEdit(replies), Indexed("TextePortReponse", k));
        port->setGeometry(kPortX, y, kPortWidth, kRowHeight);
        adresseReponse_[static_cast<std::size_t>(k)] = address;
        portReponse_[static_cast<std::size_t>(k)] = port;
    }

    save_[0] = makeButton(page, Indexed("CommandSave", 0), QStringLiteral("Sauvegarder"),
                          QRect(page->width() - kMargin - kSaveWidth,
                                page->height() - kMargin - kSaveHeight, kSaveWidth, kSaveHeight));
}

void MainWindow::Binding::buildDivers(QWidget* page) {
    const QRect saveRect(page->width() - kMargin - kSaveWidth,
                         page->height() - kMargin - kSaveHeight, kSaveWidth, kSaveHeight);
    tabsDivers_ = Named(new TabStrip(page), Name("SftTabsDivers"));
    tabsDivers_->setGeometry(kMargin, kMargin, page->width() - 2 * kMargin,
                             saveRect.top() - 2 * kMargin);

    for (int r = 0; r < kAssociationRows; ++r) {
        QWidget* rowPage = tabsDivers_->addTab(QString::number(r + 1));
        auto* frame =
            Named(new FramePanel(QStringLiteral("Contacts associés %1").arg(r + 1), rowPage),
                  Indexed("MyFrameUDP", kRowFrames[static_cast<std::size_t>(r)]));
        frame->setGeometry(rowPage->rect().adjusted(2, 2, -2, -2));

        auto* combo = Named(new QComboBox(frame), Indexed("ComboContactAssocie", r));
        combo->setGeometry(kMargin, frame->bandHeight() + kMargin, frame->width() - 2 * kMargin,
                           kComboHeight);
        contact_[static_cast<std::size_t>(r)] = combo;

        makeSwitchGrid(
            frame, combo->geometry().bottom() + 1 + kMargin, grid_[static_cast<std::size_t>(r)],
            [this, r](int j, QWidget* parent) {
                const int n = kLblOutGrid + r * kChannels + j;
                auto* label =
                    Named(new QLabel(panel_.lblOut(n)->caption, parent), Indexed("lblOut", n));
                lblOut_[static_cast<std::size_t>(n)] = label;
                return label;
            },
            [r](int j) { return Indexed(kMaskNames[static_cast<std::size_t>(r)], j); });
    }

    save_[1] = makeButton(page, Indexed("CommandSave", 1), QStringLiteral("Sauvegarder"), saveRect);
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
        auto* list = Named(new QListWidget(frame), Indexed("ListeData", i));
        list->setGeometry(frame->contentRect().adjusted(1, 1, -1, -1));
        list->setUniformItemSizes(true);
        journals_[static_cast<std::size_t>(i)] = list;
    }
}

// Operator actions go to the panel's setters, which run the handlers; the
// widget then shows what the panel holds (a refused value snaps back).
void MainWindow::Binding::connectOperator() {
    QObject::connect(tabsMain_, &TabStrip::tabActivated, w_, [this](int tab) {
        panel_.setSftTabsMain(tab);
        show(Control::SftTabsMain, -1);
    });
    QObject::connect(tabsDivers_, &TabStrip::tabActivated, w_, [this](int tab) {
        panel_.setSftTabsDivers(tab);
        show(Control::SftTabsDivers, -1);
    });

    QObject::connect(boardNo_, &QComboBox::activated, w_, [this](int index) {
        panel_.setCbxBoardNoIndex(index);
        show(Control::cbxBoardNo, -1);
    });
    QObject::connect(inputPort_, &QComboBox::activated, w_, [this](int index) {
        panel_.setCbxInputPortIndex(index);
        show(Control::cbxInputPort, -1);
    });
    QObject::connect(outputPort_, &QComboBox::activated, w_, [this](int index) {
        panel_.setCbxOutputPortIndex(index);
        show(Control::cbxOutputPort, -1);
    });

    for (int i = 0; i < kChannels; ++i) {
        QObject::connect(out_[static_cast<std::size_t>(i)], &QCheckBox::clicked, w_,
                         [this, i](bool checked) {
                             panel_.setCbxOut(i, CheckValue(checked));
                             show(Control::cbxOut, i);
                         });
    }

    // Indicators show what the card reads: a click that gets through anyway
    // snaps back to the panel's value.
    for (int i = 0; i < kChannels; ++i) {
        QObject::connect(in_[static_cast<std::size_t>(i)], &QCheckBox::clicked, w_,
                         [this, i] { show(Control::cbxIn, i); });
    }

    QObject::connect(checkEcoute_, &QCheckBox::clicked, w_, [this](bool checked) {
        panel_.setCheckEcoute(CheckValue(checked));
        show(Control::CheckEcoute, -1);
    });
    QObject::connect(adresseEcoute_, &QLineEdit::textEdited, w_,
                     [this](const QString& text) { panel_.setTexteAdresseEcoute(text); });
    QObject::connect(portEcoute_, &QLineEdit::textEdited, w_,
                     [this](const QString& text) { panel_.setTextePortEcoute(text); });
    for (int k = 0; k < kReplyRows; ++k) {
        QObject::connect(
            adresseReponse_[static_cast<std::size_t>(k)], &QLineEdit::textEdited, w_,
            [this, k](const QString& text) { panel_.setTexteAdresseReponse(k, text); });
        QObject::connect(portReponse_[static_cast<std::size_t>(k)], &QLineEdit::textEdited, w_,
                         [this, k](const QString& text) { panel_.setTextePortReponse(k, text); });
    }

    for (int r = 0; r < kAssociationRows; ++r) {
        QObject::connect(contact_[static_cast<std::size_t>(r)], &QComboBox::activated, w_,
                         [this, r](int index) {
                             panel_.setComboContactAssocieIndex(r, index);
                             show(Control::ComboContactAssocie, r);
                         });
        for (int j = 0; j < kChannels; ++j) {
            const int n = r * kChannels + j;
            QObject::connect(grid_[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)],
                             &QCheckBox::clicked, w_, [this, r, j, n](bool checked) {
                                 panel_.setCbxOutAssocie(r, j, CheckValue(checked));
                                 show(Control::cbxOutAssocie, n);
                             });
        }
    }

    QObject::connect(cmdActive_, &QPushButton::clicked, w_,
                     [this] { Q_EMIT w_->cmdActiveClicked(); });
    QObject::connect(cmdExit_, &QPushButton::clicked, w_, [this] { Q_EMIT w_->cmdExitClicked(); });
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
            forIndex(index, kChannels, [this](int i) {
                in_[static_cast<std::size_t>(i)]->setVisible(panel_.cbxInBox(i)->visible);
            });
            inPending_ = true;
            break;
        case Control::cbxOut:
            forIndex(index, kChannels, [this](int i) {
                out_[static_cast<std::size_t>(i)]->setVisible(panel_.cbxOutBox(i)->visible);
            });
            outPending_ = true;
            break;
        case Control::ListeData:
            forIndex(index, 2,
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
    for (const Control control : {Control::Caption,
                                  Control::SftTabsMain,
                                  Control::SftTabsDivers,
                                  Control::cbxBoardNo,
                                  Control::cbxInputPort,
                                  Control::cbxOutputPort,
                                  Control::cbxIn,
                                  Control::lblIn,
                                  Control::cbxOut,
                                  Control::lblOut,
                                  Control::MyFrameInput,
                                  Control::MyFrameOutput,
                                  Control::cmdActive,
                                  Control::cmdExit,
                                  Control::TexteAdresseEcoute,
                                  Control::TextePortEcoute,
                                  Control::CheckEcoute,
                                  Control::TexteAdresseReponse,
                                  Control::TextePortReponse,
                                  Control::ComboContactAssocie,
                                  Control::cbxOutAssocie,
                                  Control::ListeData}) {
        show(control, -1);
    }
}

// Shows one control (or the whole array when index is -1) as the panel holds it.
void MainWindow::Binding::show(Control control, int index) {
    switch (control) {
        case Control::Caption:
            w_->setWindowTitle(panel_.caption());
            break;
        case Control::SftTabsMain:
            tabsMain_->setCurrentIndex(panel_.sftTabsMain());
            break;
        case Control::SftTabsDivers:
            tabsDivers_->setCurrentIndex(panel_.sftTabsDivers());
            break;
        case Control::cbxBoardNo:
            ShowCombo(boardNo_, panel_.cbxBoardNo());
            break;
        case Control::cbxInputPort:
            ShowCombo(inputPort_, panel_.cbxInputPort());
            break;
        case Control::cbxOutputPort:
            ShowCombo(outputPort_, panel_.cbxOutputPort());
            break;
        case Control::cbxIn:
            forIndex(index, kChannels, [this](int i) {
                QCheckBox* box = in_[static_cast<std::size_t>(i)];
                // While the card cannot be read the last values are no news:
                // shown as unknown, with since when in the tooltip.
                const bool stale = panel_.inputsStale();
                ShowCheck(box, stale ? 2 : panel_.cbxIn(i));
                box->setToolTip(stale ? kStaleInputs.arg(panel_.inputsStaleSince().toString(
                                            QStringLiteral("HH:mm:ss")))
                                      : QString());
                box->setVisible(panel_.cbxInBox(i)->visible);
            });
            break;
        case Control::cbxOut:
            forIndex(index, kChannels, [this](int i) {
                QCheckBox* box = out_[static_cast<std::size_t>(i)];
                // An output the card reads back otherwise than it was switched
                // shows what the card reads, marked.
                const bool differs = ((panel_.outputMismatch() >> i) & 1U) != 0;
                const int read = (panel_.outputReadBack() >> i) & 1U;
                ShowCheck(box, differs ? read : panel_.cbxOut(i));
                box->setStyleSheet(differs ? QStringLiteral("background-color: #f3a6a6")
                                           : QString());
                box->setToolTip(
                    differs ? kReadBackDiffers.arg(panel_.cbxOut(i) == 1 ? kStateOn : kStateOff,
                                                   read == 1 ? kStateOn : kStateOff)
                            : QString());
                box->setVisible(panel_.cbxOutBox(i)->visible);
            });
            break;
        case Control::lblIn:
            forIndex(index, kChannels, [this](int i) {
                lblIn_[static_cast<std::size_t>(i)]->setVisible(panel_.lblIn(i)->visible);
            });
            break;
        case Control::lblOut:
            forIndex(index, kLblOutCount, [this](int i) {
                lblOut_[static_cast<std::size_t>(i)]->setVisible(panel_.lblOut(i)->visible);
            });
            break;
        case Control::MyFrameInput:
            frameInput_->setEnabled(panel_.myFrameInputEnabled());
            break;
        case Control::MyFrameOutput:
            frameOutput_->setEnabled(panel_.myFrameOutputEnabled());
            break;
        case Control::cmdActive:
            cmdActive_->setText(panel_.cmdActiveCaption());
            cmdActive_->setEnabled(panel_.cmdActiveEnabled());
            break;
        case Control::cmdExit:
            cmdExit_->setEnabled(panel_.cmdExitEnabled());
            break;
        case Control::TexteAdresseEcoute:
            ShowText(adresseEcoute_, panel_.texteAdresseEcoute().text);
            adresseEcoute_->setEnabled(panel_.texteAdresseEcoute().enabled);
            break;
        case Control::TextePortEcoute:
            ShowText(portEcoute_, panel_.textePortEcoute().text);
            portEcoute_->setEnabled(panel_.textePortEcoute().enabled);
            break;
        case Control::CheckEcoute:
            ShowCheck(checkEcoute_, panel_.checkEcoute());
            break;
        case Control::TexteAdresseReponse:
            forIndex(index, kReplyRows, [this](int k) {
                ShowText(adresseReponse_[static_cast<std::size_t>(k)],
                         panel_.texteAdresseReponse(k));
            });
            break;
        case Control::TextePortReponse:
            forIndex(index, kReplyRows, [this](int k) {
                ShowText(portReponse_[static_cast<std::size_t>(k)], panel_.textePortReponse(k));
            });
            break;
        case Control::ComboContactAssocie:
            forIndex(index, kAssociationRows, [this](int r) {
                ShowCombo(contact_[static_cast<std::size_t>(r)], *panel_.comboContactAssocie(r));
            });
            break;
        case Control::cbxOutAssocie:
            forIndex(index, kAssociationRows * kChannels, [this](int n) {
                const int r = n / kChannels;
                const int j = n % kChannels;
                ShowCheck(grid_[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)],
                          panel_.cbxOutAssocie(r, j));
            });
            break;
        case Control::ListeData:
            forIndex(index, 2, [this](int i) {
                ShowJournal(journals_[static_cast<std::size_t>(i)], panel_.listeData(i));
            });
            break;
    }
}

MainWindow::MainWindow(PanelState& panel, QWidget* parent) : QWidget(parent) {
    binding_ = std::make_unique<Binding>(this, panel);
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
