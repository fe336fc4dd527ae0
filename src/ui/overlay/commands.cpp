// The overlay feature bundle.
#include "core/app_state.h"
#include "ui/overlay/meter.h"
#include "ui/overlay/overlay.h"

namespace quor::overlay {

using json::Json;

// The handlers keep no state of their own: they take the application or its state from the call,
// pass the work to an overlay function or a dictation hook, and turn the outcome into JSON. The
// type names given to commands and events must match the ones registered first in the builder.
// Commands answer a page that asks; events reach it unasked.
ipc::FeatureIpc ipc() {
  ipc::BundleBuilder b;
  b.type("OverlayState",
         "/** What the overlay shows. Returned by `get_overlay_state` and published as\n * the `overlay-state` event on "
         "every transition. */ \"idle\" | \"listening\" | \"transcribing\" | \"transforming\" | \"hidden\"");
  b.type("OverlayRecordingLocked", "/** Whether the active recording is locked hands-free. */ boolean");
  b.type("OverlayError", "/** A content-free error or notice bubble on the overlay. */ string");
  b.type("AudioCueKind", "/** Which recording edge a feedback sound marks. */ \"start\" | \"stop\"");
  b.type("AudioCue",
         "/** Play the user's audio-feedback preset in the overlay. */ { kind: AudioCueKind; preset: string }");
  b.type("OverlayCursor", "{ x: number; y: number; inside: boolean }");
  b.type("OverlayProximity", "{ inside: boolean }");

  // The text from wire_name has to be one of the five literals declared for OverlayState above.
  b.command<>("get_overlay_state", {}, "OverlayState", [](ipc::Call& c) -> Result<Json> {
    return Json(std::string(wire_name(get_overlay_state(*c.state()))));
  });
  b.command<>("get_overlay_recording_locked", {}, "boolean",
              [](ipc::Call& c) -> Result<Json> { return Json(get_overlay_recording_locked(*c.state())); });
  b.command<>("toggle_recording", {}, "boolean", [](ipc::Call& c) -> Result<Json> {
    // The hook may be unset. The page then gets false, which it cannot tell from a hook that
    // answered false itself.
    auto& f = dictation_controls().toggle_recording_from_overlay;
    return Json(f ? f(c.app()) : false);
  });
  b.command<>("confirm_recording", {}, "null", [](ipc::Call& c) -> Result<Json> {
    // Answers null whether or not a hook was there to call.
    if (auto& f = dictation_controls().stop_recording) f(c.app());
    return Json();
  });
  b.command<>("cancel_recording", {}, "boolean", [](ipc::Call& c) -> Result<Json> {
    auto& f = dictation_controls().cancel_recording;
    return Json(f ? f(c.app()) : false);
  });
  b.command<double, double>("set_overlay_frame", {"width", "height"}, "null",
                            [](ipc::Call& c, double width, double height) -> Result<Json> {
                              set_overlay_frame(c.app(), width, height);
                              return Json();
                            });
  b.command<bool>("set_overlay_pointer_capture", {"capture"}, "null", [](ipc::Call& c, bool capture) -> Result<Json> {
    auto r = set_overlay_pointer_capture(c.app(), capture);
    // The error is moved out of the result and becomes the command's own error, so the page sees
    // the original message.
    if (!r) return std::move(r).take_error();
    return Json();
  });
  // While the overlay state's dragging flag is set, FollowLoop::pass leaves the window where it
  // is.
  b.command<bool>("set_overlay_dragging", {"dragging"}, "null", [](ipc::Call& c, bool dragging) -> Result<Json> {
    set_overlay_dragging(c.app(), dragging);
    return Json();
  });
  // A missing coordinate is passed on as nullopt, not as 0, which would be a real position.
  b.command<std::optional<std::int32_t>, std::optional<std::int32_t>>(
      "finish_overlay_drag", {"x", "y"}, "null",
      [](ipc::Call& c, std::optional<std::int32_t> x, std::optional<std::int32_t> y) -> Result<Json> {
        auto r = finish_overlay_drag(c.app(), x, y);
        if (!r) return std::move(r).take_error();
        return Json();
      });
  // The four arguments are optional one by one and go on unchanged, so set_overlay_meter decides
  // what a missing one means.
  b.command<std::optional<std::vector<double>>, std::optional<std::string>, std::optional<std::string>,
            std::optional<std::string>>(
      "set_overlay_meter", {"box", "look", "start", "end"}, "null",
      [](ipc::Call& c, std::optional<std::vector<double>> box, std::optional<std::string> look,
         std::optional<std::string> start, std::optional<std::string> end) -> Result<Json> {
        auto r = set_overlay_meter(c.app(), box, look, start, end);
        if (!r) return std::move(r).take_error();
        return Json();
      });
  b.command<>("primary_mouse_button_down", {}, "boolean",
              [](ipc::Call& c) -> Result<Json> { return Json(primary_mouse_button_down(c.app())); });

  b.event("overlay-state", "OverlayState");
  b.event("overlay-recording-locked", "OverlayRecordingLocked");
  b.event("overlay-error", "OverlayError");
  // Sent by ProximityLoop::pass only when the value changes. It turns true in a small zone at the
  // window's bottom centre and false outside a larger one, so a pointer at the edge does not make
  // it flicker.
  b.event("overlay-proximity", "OverlayProximity");
  // Coordinates count from the window's top left corner: a pointer at (130, 210) over a frame at
  // (100, 200) gives x 30, y 10. One more event with "inside" false follows when the pointer
  // leaves.
  b.event("overlay-cursor", "OverlayCursor");
  b.event("audio-cue", "AudioCue");
  return b.build();
}

}  // namespace quor::overlay
