#pragma once
// What the application offers to the parts that report and trigger: one log
// line, and running one processing cycle.
#include <string>

namespace korvex {

class Dialog_with_Logfile_and_Trigger {
public:
    virtual ~Dialog_with_Logfile_and_Trigger() = default;
    virtual void WriteLogLine(const std::string& text) = 0;
    virtual void Trigger(int argument) = 0;
};

}  // namespace korvex
