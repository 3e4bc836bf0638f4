// talovin2-input-poc: captures the host application's Fullscreen window and publishes it to the
// canonical runtime (--input-adapter), or measures the capture.
#include "kestova/input_adapter/input_adapter_app.hpp"

int main(int argc, char** argv) { return poc::runInputAdapter(argc, argv); }
