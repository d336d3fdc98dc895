#include "bench/report.hpp"

#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace varnwick::bench {

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string printed(const char* format, ...) {
  std::va_list arguments, again;
  va_start(arguments, format);
  va_copy(again, arguments);
  std::string text(static_cast<std::size_t>(std::vsnprintf(nullptr, 0, format, arguments)), '\0');
  va_end(arguments);
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string grouped(long value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string goal(const std::string& what, const std::string& now, const std::string& target, bool met) {
  return "- " + what + ": now " + now + " (goal " + target + "), " + (met ? "met" : "not met") + ".\n";
}

Table::Table(std::vector<std::string> headings) : headings_(std::move(headings)) {}

Table& Table::row(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

Table& Table::row(const std::string& measure, const std::vector<double>& figures, int digits) {
  std::vector<std::string> cells{measure};
  for (const double figure : figures) cells.push_back(fixed(figure, digits));
  return row(std::move(cells));
}

std::string Table::markdown() const {
  const auto line = [](const std::vector<std::string>& cells) {
    std::string text = "|";
    for (const auto& cell : cells) text += " " + cell + " |";
    return text + "\n";
  };
  std::string text = line(headings_) + "|---|";
  for (std::size_t i = 1; i < headings_.size(); ++i) text += "---:|";
  text += "\n";
  for (const auto& cells : rows_) text += line(cells);
  return text;
}

void raiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

int driverMain(int argc, char** argv, const std::string& usage, const std::vector<Option>& options,
               const std::function<int(std::ostream& report)>& measure) {
  std::string outFile;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const Option* option = nullptr;
    for (const auto& candidate : options) {
      if (candidate.flag == argument && (!candidate.takesValue || i + 1 < argc)) option = &candidate;
    }
    if (argument == "--out" && i + 1 < argc) {
      outFile = argv[++i];
    } else if (option) {
      option->apply(option->takesValue ? argv[++i] : "");
    } else {
      std::cerr << "usage: " << usage << "\n";
      return 2;
    }
  }
  std::ostringstream report;
  int code = 1;
  try {
    code = measure(report);
  } catch (const std::exception& failure) {
    std::cerr << "bench: " << failure.what() << "\n";
    return 1;
  }
  std::cout << report.str();
  if (!outFile.empty()) std::ofstream(outFile) << report.str();
  return code;
}

}  // namespace varnwick::bench
