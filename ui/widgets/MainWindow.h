#pragma once
// The window: four tabs over the panel state, every widget bound to it both
// ways without echo. Operator actions go to the panel's setters (whose signals
// run the handlers) or leave as the signals below.

#include <QWidget>
#include <memory>

namespace bv5 {

class PanelState;

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindow(PanelState& panel, QWidget* parent = nullptr);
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
