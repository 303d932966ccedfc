#include "app/net/rtsp_session.h"

#include <memory>
#include <utility>

#include "app/net/http_fetch.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace app::net {
namespace {

using Clock = RtspSession::Clock;

// A frame that arrived this shortly before a request is taken as that request's picture.
constexpr std::chrono::milliseconds kFreshEnough{100};
// Closing sends the camera a TEARDOWN; a camera that does not take it is not waited for long.
constexpr std::chrono::milliseconds kCloseTime{1000};

// The interrupt callback's state: the reader stops at `stop` or once `deadline` has passed.
struct Interrupt {
  const std::atomic<bool>* stop = nullptr;
  std::atomic<Clock::rep> deadline{0};

  void set(Clock::time_point when) { deadline = when.time_since_epoch().count(); }
  bool due() const {
    return *stop || Clock::now().time_since_epoch().count() > deadline.load();
  }
};

int interrupted(void* opaque) { return static_cast<Interrupt*>(opaque)->due() ? 1 : 0; }

struct InputClose {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

Failure bad_gateway(std::string reason) { return Failure{FailureKind::kDeviceFailed, std::move(reason)}; }
Failure timed_out(std::string reason) { return Failure{FailureKind::kTimedOut, std::move(reason)}; }

// Why opening the stream failed, in words; `timed_out_now` when the deadline had passed.
Failure open_failure(int code, bool deadline_passed, const std::string& url,
                     const RtspLimits& limits) {
  if (deadline_passed || code == AVERROR(ETIMEDOUT) || code == AVERROR_EXIT) {
    return timed_out("did not answer within " + seconds_text(deadline_passed
                                                                  ? limits.total_timeout
                                                                  : limits.connect_timeout));
  }
  const bool has_password = url.find('@') != std::string::npos &&
                            url.find('@') < url.find('/', url.find("://") + 3);
  switch (code) {
    case AVERROR(ECONNREFUSED):
      return bad_gateway("is unreachable: connection refused");
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
      return bad_gateway("is unreachable: " + av_error_text(code));
    case AVERROR_HTTP_UNAUTHORIZED:
      return bad_gateway(has_password
                             ? "refused the user name and password in its URL (RTSP status 401)"
                             : "asks for a user name and password (RTSP status 401): register "
                               "its URL as rtsp://USER:PASSWORD@HOST/PATH");
    case AVERROR_HTTP_FORBIDDEN:
      return bad_gateway("refused access to the stream (RTSP status 403)");
    case AVERROR_HTTP_NOT_FOUND:
      return bad_gateway("has no stream at this path (RTSP status 404)");
    case AVERROR_HTTP_BAD_REQUEST:
      return bad_gateway("refused the request (RTSP status 400)");
    case AVERROR_HTTP_SERVER_ERROR:
      return bad_gateway("failed (RTSP status 5xx)");
    case AVERROR_INVALIDDATA:
      return bad_gateway("answered with something that is not a stream it can read");
    default:
      return bad_gateway("could not be opened: " + av_error_text(code));
  }
}

}  // namespace

// What the reader holds while it runs, closed in the right order when it ends.
struct ReaderState {
  Interrupt interrupt;
  std::unique_ptr<AVFormatContext, InputClose> input;
  std::unique_ptr<AVCodecContext, CodecFree> decoder;
  int stream = -1;
};

RtspSession::RtspSession(std::string url, RtspLimits limits)
    : url_(std::move(url)), limits_(limits), last_use_(Clock::now()) {
  route_ffmpeg_log();
  reader_ = std::thread([this] { run(); });
}

RtspSession::~RtspSession() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

bool RtspSession::open() const {
  std::lock_guard lock(mutex_);
  return !finished_;
}

void RtspSession::fail(Failure failure) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(failure);
  finished_ = true;
  arrived_.notify_all();
}

std::optional<Result<FramePointer>> RtspSession::fresh_frame() {
  std::unique_lock lock(mutex_);
  const Clock::time_point asked = Clock::now();
  last_use_ = asked;
  // The reader bounds its own waits; this one only guards against a reader that is stuck.
  const Clock::time_point give_up = asked + limits_.total_timeout + limits_.connect_timeout;
  const bool ready = arrived_.wait_until(lock, give_up, [&] {
    return finished_ || (latest_ && latest_at_ >= asked - kFreshEnough);
  });
  if (latest_ && latest_at_ >= asked - kFreshEnough) {
    FramePointer copy(av_frame_clone(latest_.get()));
    if (!copy) return Result<FramePointer>(Failure{FailureKind::kInternal, "out of memory for a frame"});
    return Result<FramePointer>(std::move(copy));
  }
  if (failure_) return Result<FramePointer>(*failure_);
  if (finished_) return std::nullopt;
  (void)ready;
  return Result<FramePointer>(timed_out("sent no picture within " + seconds_text(limits_.total_timeout)));
}

void RtspSession::run() {
  ReaderState state;
  state.interrupt.stop = &stop_;
  state.interrupt.set(Clock::now() + limits_.total_timeout);

  AVFormatContext* input = avformat_alloc_context();
  if (input == nullptr) return fail(Failure{FailureKind::kInternal, "out of memory for a stream"});
  input->interrupt_callback.callback = interrupted;
  input->interrupt_callback.opaque = &state.interrupt;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", "tcp", 0);
  av_dict_set(&options, "allowed_media_types", "video", 0);
  av_dict_set_int(&options, "timeout",
                  std::chrono::duration_cast<std::chrono::microseconds>(limits_.connect_timeout).count(),
                  0);
  const int opened = avformat_open_input(&input, url_.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {  // the library has freed `input`
    if (stop_) return fail(Failure{FailureKind::kInternal, "stopped"});  // only seen by no one: it is being destroyed
    return fail(open_failure(opened, state.interrupt.due(), url_, limits_));
  }
  state.input.reset(input);
  read_frames(state);

  // Closing says TEARDOWN to the camera: bounded, and skipped at once when stopping.
  state.interrupt.set(Clock::now() + kCloseTime);
  state.decoder.reset();
  state.input.reset();
  std::lock_guard lock(mutex_);
  finished_ = true;
  latest_.reset();
  arrived_.notify_all();
}

void RtspSession::read_frames(ReaderState& state) {
  AVFormatContext* input = state.input.get();
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      state.stream = static_cast<int>(i);
      break;
    }
  }
  if (state.stream < 0) return fail(bad_gateway("offers no video stream"));
  const AVCodecParameters* parameters = input->streams[state.stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) {
    return fail(bad_gateway(std::string("sends video as ") + avcodec_get_name(parameters->codec_id) +
                            ", which this build cannot decode"));
  }
  state.decoder.reset(avcodec_alloc_context3(codec));
  if (!state.decoder || avcodec_parameters_to_context(state.decoder.get(), parameters) < 0) {
    return fail(Failure{FailureKind::kInternal, "cannot start the video decoder"});
  }
  state.decoder->thread_count = 1;  // no threads of the decoder's own
  state.decoder->max_pixels = std::int64_t{8192} * 8192;
  if (avcodec_open2(state.decoder.get(), codec, nullptr) < 0) {
    return fail(Failure{FailureKind::kInternal, "cannot start the video decoder"});
  }
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters->codec_id);
  // In an intra-only format (MJPEG) every frame stands alone.
  bool keyed = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  FramePointer frame(av_frame_alloc());
  if (!packet || !frame) return fail(Failure{FailureKind::kInternal, "out of memory for a stream"});
  bool any_video = false;
  bool any_frame = false;
  const Clock::time_point first_deadline = Clock::now() + limits_.total_timeout;

  while (!stop_) {
    {
      std::lock_guard lock(mutex_);
      if (any_frame && Clock::now() - last_use_ > limits_.keep_open) return;  // unused: close
    }
    // Until the first picture the whole time limit runs; afterwards a stream that stalls for
    // that long is given up.
    state.interrupt.set(any_frame ? Clock::now() + limits_.total_timeout : first_deadline);
    const int read = av_read_frame(input, packet.get());
    if (read < 0) {
      if (stop_) return;
      if (state.interrupt.due() || read == AVERROR_EXIT || read == AVERROR(ETIMEDOUT)) {
        const std::string limit = seconds_text(limits_.total_timeout);
        if (any_frame) return fail(timed_out("stopped sending video for " + limit));
        if (!any_video) return fail(timed_out("sent no video within " + limit));
        if (!keyed) return fail(timed_out("sent no key frame within " + limit));
        return fail(timed_out("sent no frame that decodes within " + limit));
      }
      if (read == AVERROR_EOF) return fail(bad_gateway("ended its stream"));
      return fail(bad_gateway("broke off its stream: " + av_error_text(read)));
    }
    if (packet->stream_index != state.stream) {
      av_packet_unref(packet.get());
      continue;
    }
    any_video = true;
    if (!keyed && (packet->flags & AV_PKT_FLAG_KEY) == 0) {
      av_packet_unref(packet.get());  // nothing decodes before a key frame
      continue;
    }
    keyed = true;
    const int sent = avcodec_send_packet(state.decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) continue;  // a damaged packet: wait for the next
    while (avcodec_receive_frame(state.decoder.get(), frame.get()) == 0) {
      const bool whole = frame->decode_error_flags == 0 && (frame->flags & AV_FRAME_FLAG_CORRUPT) == 0;
      if (whole) {
        any_frame = true;
        std::lock_guard lock(mutex_);
        latest_.reset(av_frame_clone(frame.get()));
        latest_at_ = Clock::now();
        arrived_.notify_all();
      }
      av_frame_unref(frame.get());
    }
  }
}

}  // namespace app::net
