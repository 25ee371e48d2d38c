// The block decoders' oracle: Mesa's OpenGL (llvmpipe) in a surfaceless EGL context decodes a
// compressed level (BC, ETC2/EAC, ASTC) with glCompressedTexImage2D and reads it back as RGBA8
// with glGetTexImage. An independent decoder of the published formats, run as a black box; only
// test programs that link EGL and GL include this.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <math.h>

#include <vector>

#include "lib/base.h"

struct TestGlDecoder {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    bool ok = false;
    TestGlDecoder() {
        auto get_display = (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
        if (!get_display) return;
        display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return;
        eglBindAPI(EGL_OPENGL_API);
        const EGLint attrs[] = {EGL_NONE};
        context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
        ok = context != EGL_NO_CONTEXT && eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
    }
    ~TestGlDecoder() {
        if (context != EGL_NO_CONTEXT) {
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            eglDestroyContext(display, context);
        }
        if (display != EGL_NO_DISPLAY) eglTerminate(display);
    }
    TestGlDecoder(const TestGlDecoder&) = delete;
    TestGlDecoder& operator=(const TestGlDecoder&) = delete;

    // width x height RGBA8 texels of one compressed level; empty when GL refuses it.
    std::vector<u8> decode(u32 gl_internal_format, u32 width, u32 height, const void* blocks, u32 size) {
        std::vector<u8> out;
        if (!ok) return out;
        while (glGetError() != GL_NO_ERROR) {
        }
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glCompressedTexImage2D(GL_TEXTURE_2D, 0, gl_internal_format, (GLsizei)width, (GLsizei)height, 0, (GLsizei)size,
                               blocks);
        if (glGetError() == GL_NO_ERROR) {
            out.resize((u64)width * height * 4);
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
            if (glGetError() != GL_NO_ERROR) out.clear();
        }
        glDeleteTextures(1, &texture);
        return out;
    }
};

// Peak signal to noise over the channels whose bit is set in mask (bit 0 red .. bit 3 alpha), in
// dB; 99 for identical images.
inline f64 test_psnr(const u8* a, const u8* b, u64 texels, u32 mask) {
    f64 sum = 0;
    u64 n = 0;
    for (u64 i = 0; i < texels; i++)
        for (u32 c = 0; c < 4; c++) {
            if (!(mask & (1u << c))) continue;
            f64 d = (f64)a[i * 4 + c] - (f64)b[i * 4 + c];
            sum += d * d;
            n++;
        }
    if (sum == 0 || n == 0) return 99.0;
    return 10.0 * log10(255.0 * 255.0 * (f64)n / sum);
}
