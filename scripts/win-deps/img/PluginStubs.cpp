// The plugins whose codec libraries this build leaves out. Each keeps its slot
// so that FreeImage's format numbers mean what its header says; it has a name,
// a description and extensions but neither validates, loads nor saves, so such
// a file is never taken for one of these formats and loading it fails.
#include "FreeImage.h"
#include "Utilities.h"
#include "Plugin.h"

#define ORVN_STUB_PLUGIN(NAME, FORMAT, DESCRIPTION, EXTENSIONS)                          \
    static const char* DLL_CALLCONV Format##NAME() { return FORMAT; }                   \
    static const char* DLL_CALLCONV Description##NAME()                                 \
    {                                                                                   \
        return DESCRIPTION " (not included in this build)";                            \
    }                                                                                   \
    static const char* DLL_CALLCONV Extensions##NAME() { return EXTENSIONS; }           \
    void DLL_CALLCONV Init##NAME(Plugin* plugin, int)                                   \
    {                                                                                   \
        plugin->format_proc = Format##NAME;                                             \
        plugin->description_proc = Description##NAME;                                  \
        plugin->extension_proc = Extensions##NAME;                                      \
    }

ORVN_STUB_PLUGIN(EXR, "EXR", "ILM OpenEXR", "exr")
ORVN_STUB_PLUGIN(J2K, "J2K", "JPEG-2000 codestream", "j2k,j2c")
ORVN_STUB_PLUGIN(JP2, "JP2", "JPEG-2000 File Format", "jp2")
ORVN_STUB_PLUGIN(RAW, "RAW", "RAW camera image", "3fr,arw,bay,bmq,cap,cine,cr2,crw,cs1,dc2,dcr,dng,drf,dsc,erf,fff,ia,iiq,k25,kc2,kdc,mdc,mef,mos,mrw,nef,nrw,orf,pef,ptx,pxn,qtk,raf,raw,rdc,rw2,rwl,rwz,sr2,srf,srw,sti,x3f")
ORVN_STUB_PLUGIN(WEBP, "WEBP", "Google WebP image format", "webp")
ORVN_STUB_PLUGIN(JXR, "JPEG-XR", "JPEG XR image format", "jxr,wdp,hdp")
