// A model's interrupt request output and the controller input it is wired to.
// Every line of this chip's models is a level: asserted while the model's
// masked interrupt status is not zero. A pulse is a rise then a fall; the
// controller latches the rise as pending.
#pragma once

namespace board {

class InterruptSink {
  public:
    virtual void lineChanged(unsigned number, bool asserted) = 0;

  protected:
    ~InterruptSink() = default;
};

class InterruptLine {
  public:
    explicit InterruptLine(unsigned number) : number_(number) {}

    // Unwired (a model tested alone), the line only keeps its level.
    void connect(InterruptSink* sink) { sink_ = sink; }
    unsigned number() const { return number_; }
    bool asserted() const { return asserted_; }
    // Only a change reaches the controller.
    void set(bool asserted) {
        if (asserted == asserted_) return;
        asserted_ = asserted;
        if (sink_ != nullptr) sink_->lineChanged(number_, asserted);
    }

  private:
    unsigned number_;
    bool asserted_ = false;
    InterruptSink* sink_ = nullptr;
};

} // namespace board
