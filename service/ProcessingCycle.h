#pragma once
// One processing cycle: download, check, deliver. The outer loop and the
// trigger run it through this one function.
namespace korvex {

class CKorvexSrvApp;

// argument 0: a full cycle; 1: deliver the queue without downloading.
void ProcessingCycle(CKorvexSrvApp& app, int argument);

}  // namespace korvex
