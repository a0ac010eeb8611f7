#pragma once
// The Prometheus text exposition format, version 0.0.4: families with their
// HELP and TYPE lines, samples with escaped label values. Names carry the
// application's prefix; a counter's name ends in "_total".

#include <QByteArray>
#include <QString>
#include <initializer_list>
#include <utility>

namespace bv5 {

class MetricsText {
  public:
    enum class Type { Counter, Gauge };
    using Label = std::pair<const char*, QString>;

    explicit MetricsText(QByteArray prefix) : prefix_(std::move(prefix)) {}

    // Starts a family: its HELP and TYPE lines. name is without the prefix.
    void family(const char* name, Type type, const char* help);
    // A sample of the family last started.
    void sample(std::initializer_list<Label> labels, double value);
    void sample(std::initializer_list<Label> labels, long long value);
    void sample(double value) { sample({}, value); }
    void sample(long long value) { sample({}, value); }

    // A family with one sample and no labels.
    void counter(const char* name, const char* help, long long value);
    void gauge(const char* name, const char* help, double value);

    const QByteArray& text() const { return text_; }

  private:
    void labelsAndValue(std::initializer_list<Label> labels, const QByteArray& value);

    QByteArray prefix_;
    QByteArray name_;
    QByteArray text_;
};

}  // namespace bv5
