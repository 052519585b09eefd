// PNG encoding through the Windows Imaging Component: 8-bit RGB (the 24-bit
// BGR pixel format, which WIC writes as colour type 2), the encoder's default
// compression level, written into a memory stream.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/screen.h"

namespace platform {
namespace {

// COM is started once per thread that encodes and stopped when that thread
// ends. A thread that already runs COM in another apartment keeps it: WIC
// works in either.
struct ComThread {
  bool started = false;
  HRESULT hr = S_OK;
  ComThread() {
    hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    started = SUCCEEDED(hr);
    if (hr == RPC_E_CHANGED_MODE) hr = S_OK;
  }
  ~ComThread() {
    if (started) CoUninitialize();
  }
};

HRESULT comReady() {
  thread_local ComThread com;
  return com.hr;
}

// An owned COM interface pointer, released on every path.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** out() { return &p; }
};

std::string failed(const char* step, HRESULT hr) {
  char code[16];
  snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(step) + " failed (" + code + ")";
}

}  // namespace

std::expected<std::string, std::string> encodePNG(const uint8_t* rgba, size_t stride, int width, int height,
                                                  PNGUse use) {
  if (width < 1 || height < 1) return std::unexpected("empty picture");
  if (HRESULT hr = comReady(); FAILED(hr)) return std::unexpected(failed("CoInitializeEx", hr));

  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return std::unexpected(failed("creating the imaging factory", hr));

  Com<IStream> stream;
  if (hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.out()); FAILED(hr))
    return std::unexpected(failed("creating a memory stream", hr));

  Com<IWICBitmapEncoder> encoder;
  if (hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out()); FAILED(hr))
    return std::unexpected(failed("creating the PNG encoder", hr));
  if (hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache); FAILED(hr))
    return std::unexpected(failed("starting the PNG encoder", hr));

  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  if (hr = encoder->CreateNewFrame(frame.out(), options.out()); FAILED(hr))
    return std::unexpected(failed("creating the PNG frame", hr));
  if (use == PNGUse::LiveFrame && options.p) {
    // Live frames: the "sub" row filter only. Screen pictures are made of
    // horizontal runs, which it predicts well, and it spares the encoder
    // trying every filter on every row. Kept pictures use the encoder's
    // default (adaptive) choice.
    PROPBAG2 name{};
    name.pstrName = const_cast<LPOLESTR>(L"FilterOption");
    VARIANT value{};
    value.vt = VT_UI1;
    value.bVal = WICPngFilterSub;
    options->Write(1, &name, &value);  // an encoder without the option keeps its default
  }
  if (hr = frame->Initialize(options.p); FAILED(hr)) return std::unexpected(failed("starting the PNG frame", hr));
  if (hr = frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height)); FAILED(hr))
    return std::unexpected(failed("setting the picture size", hr));
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (hr = frame->SetPixelFormat(&format); FAILED(hr) || !IsEqualGUID(format, GUID_WICPixelFormat24bppBGR))
    return std::unexpected(failed("setting the pixel format", FAILED(hr) ? hr : E_FAIL));

  // Rows go to the encoder in bands, converted from RGBA to BGR on the way,
  // so that a crop of a larger picture needs no copy of its own.
  const UINT rowBytes = static_cast<UINT>(width) * 3;
  const int band = std::max(1, static_cast<int>((1u << 20) / rowBytes));
  std::vector<BYTE> bgr(static_cast<size_t>(rowBytes) * std::min(band, height));
  for (int y0 = 0; y0 < height; y0 += band) {
    const int rows = std::min(band, height - y0);
    for (int r = 0; r < rows; ++r) {
      const uint8_t* src = rgba + static_cast<size_t>(y0 + r) * stride;
      BYTE* dst = bgr.data() + static_cast<size_t>(r) * rowBytes;
      for (int x = 0; x < width; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
    }
    if (hr = frame->WritePixels(static_cast<UINT>(rows), rowBytes, rowBytes * static_cast<UINT>(rows), bgr.data());
        FAILED(hr))
      return std::unexpected(failed("writing the pixels", hr));
  }
  if (hr = frame->Commit(); FAILED(hr)) return std::unexpected(failed("finishing the PNG frame", hr));
  if (hr = encoder->Commit(); FAILED(hr)) return std::unexpected(failed("finishing the PNG", hr));

  STATSTG stat{};
  if (hr = stream->Stat(&stat, STATFLAG_NONAME); FAILED(hr)) return std::unexpected(failed("reading the PNG size", hr));
  HGLOBAL memory = nullptr;
  if (hr = GetHGlobalFromStream(stream.p, &memory); FAILED(hr))
    return std::unexpected(failed("reading the PNG", hr));
  const void* bytes = GlobalLock(memory);
  if (!bytes) return std::unexpected("reading the PNG failed");
  std::string out(static_cast<const char*>(bytes), static_cast<size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return out;
}

}  // namespace platform
