/*
 * Builds a Prometheus text exposition in one growing buffer. family writes the HELP and TYPE lines
 * and remembers the prefixed name, and each later sample line reuses it, so a family must be
 * started before its samples.
 */
#include "MetricsText.h"

#include <cmath>

namespace bv5 {

namespace {

// HELP text: backslash and line feed escaped; label values: the double quote too.
QByteArray Escaped(const QByteArray& text, bool quote) {
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray Number(double value) {
    // NaN, +Inf and -Inf are the spellings the text format requires for values that have no
    // digits.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Seventeen significant digits give the double back exactly, so 0.1 is written as
    // 0.10000000000000001.
    return QByteArray::number(value, 'g', 17);
}

}  // namespace

void MetricsText::family(const char* name, Type type, const char* help) {
    name_ = prefix_ + name;
    text_ += "# HELP " + name_ + ' ' + Escaped(help, false) + '\n';
    text_ += "# TYPE " + name_ + (type == Type::Counter ? " counter\n" : " gauge\n");
}

void MetricsText::labelsAndValue(std::initializer_list<Label> labels, const QByteArray& value) {
    text_ += name_;
    // A sample without labels is written with no braces at all. With a prefix of bv5_, a name of
    // x, one label port=A and a value of 3, the line reads bv5_x{port="A"} 3.
    if (labels.size() != 0) {
        text_ += '{';
        bool first = true;
        for (const Label& label : labels) {
            if (!first) text_ += ',';
            first = false;
            // Label names go out unescaped; only their values are quoted and escaped.
            text_ += label.first;
            text_ += "=\"" + Escaped(label.second.toUtf8(), true) + '"';
        }
        text_ += '}';
    }
    text_ += ' ' + value + '\n';
}

void MetricsText::sample(std::initializer_list<Label> labels, double value) {
    labelsAndValue(labels, Number(value));
}

void MetricsText::sample(std::initializer_list<Label> labels, long long value) {
    labelsAndValue(labels, QByteArray::number(value));
}

void MetricsText::counter(const char* name, const char* help, long long value) {
    family(name, Type::Counter, help);
    sample(value);
}

void MetricsText::gauge(const char* name, const char* help, double value) {
    family(name, Type::Gauge, help);
    sample(value);
}

}  // namespace bv5
