#pragma once
// The window: four tabs over the panel state, every widget bound to it both
// ways without echo. Operator actions go to the panel's setters (whose signals
// run the handlers) or leave as the signals below. What the card's state adds
// to the panel's values (inputs unknown while the card is away, outputs the
// card reads back otherwise) comes from the status snapshot.

#include <QWidget>
#include <memory>

namespace bv5 {

class PanelState;
class StatusBoard;

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    MainWindow(PanelState& panel, const StatusBoard& status, QWidget* parent = nullptr);
    ~MainWindow() override;

  Q_SIGNALS:
    void cmdActiveClicked();
    void cmdExitClicked();
    void commandSaveClicked(int index);
    // The window's own close command: the window stays, and the application
    // decides (it ends the program or says why not).
    void closeRequested();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    class Binding;
    std::unique_ptr<Binding> binding_;
};

}  // namespace bv5
