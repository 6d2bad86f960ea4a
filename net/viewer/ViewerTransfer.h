#pragma once
// The configuration transfer steps of the viewer protocol over the
// application's chunk array (shared by all viewer sessions). Download steps:
// 999 fills the array from the current settings (passwords masked), 998
// answers the chunk count, NNN below the count answers chunk NNN with its
// check value. Upload steps: 997 empties the array, NNN stores a chunk whose
// check value matches, 998 confirms that none is missing, 999 takes the
// array over as the new configuration. Every reply ends in a single CR.
#include <string>

namespace korvex {

class class_with_saveload_config;

class ViewerTransfer {
public:
    static constexpr int kFill = 999;
    static constexpr int kCount = 998;
    static constexpr int kUploadClear = 997;
    static constexpr int kUploadCheck = 998;
    static constexpr int kUploadApply = 999;

    struct UploadOutcome {
        std::string reply;     // "OK\r" or "NAK\r"
        bool refused = false;  // uploads are switched off: nothing was looked at
        bool applied = false;  // step 999: the settings are the uploaded ones now
        bool pending = false;  // step 999: the text waits for the running cycle's end
        bool unreadable = false;  // step 999: the text was no configuration; nothing changed
    };

    // config: the application's transfer array; allowUpload: whether a
    // viewer may replace the configuration (Advanced\Viewer_Allow_Upload).
    ViewerTransfer(class_with_saveload_config& config, bool allowUpload);

    std::string Download(int step);
    // text: what followed NNN, check value included. Throws ccException when
    // the settings store refuses the new configuration (step 999).
    UploadOutcome Upload(int step, std::string text);

private:
    class_with_saveload_config& config_;
    bool allowUpload_;
};

}  // namespace korvex
