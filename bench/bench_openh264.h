// bench_openh264.h: the video benchmarks' peer: one I420 picture in memory encoded by openh264
// (an IDR picture when asked), as an engine encoder would be given it.
#pragma once

#include <string.h>
#include <wels/codec_api.h>

#include "lib/base.h"

static inline bool bench_openh264_encode(ISVCEncoder* enc, const u8* i420, u32 width, u32 height, u32 fps, u64 frame,
                                         bool idr, SFrameBSInfo* info) {
    SSourcePicture pic;
    memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = (int)width;
    pic.iPicHeight = (int)height;
    pic.iStride[0] = (int)width;
    pic.iStride[1] = pic.iStride[2] = (int)width / 2;
    pic.pData[0] = (u8*)i420;
    pic.pData[1] = pic.pData[0] + (size_t)width * height;
    pic.pData[2] = pic.pData[1] + (size_t)width * height / 4;
    pic.uiTimeStamp = (long long)(frame * 1000 / fps);
    if (idr) enc->ForceIntraFrame(true);
    memset(info, 0, sizeof *info);
    return enc->EncodeFrame(&pic, info) == cmResultSuccess;
}
