#pragma once
// The window: four tabs over the panel state, every widget bound to it both
// ways without echo. Operator actions go to the panel's setters (which run the
// handlers) or to the actions below.

#include <QWidget>
#include <functional>
#include <memory>

namespace bv5 {

class PanelState;

struct WindowActions {
    std::function<void()> cmdActive_Click;
    std::function<void()> cmdExit_Click;
    std::function<void(int)> CommandSave_Click;
    // Asked when the window's own close command arrives; true refuses it.
    std::function<bool()> Form_QueryUnload;
};

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    MainWindow(PanelState& panel, WindowActions actions, QWidget* parent = nullptr);
    ~MainWindow() override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    class Binding;
    WindowActions actions_;
    std::unique_ptr<Binding> binding_;
};

}  // namespace bv5
