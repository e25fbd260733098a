// The portable engine builds without the Windows headers: this stands in their place for it.
#error "the portable engine includes no Windows header: put this code in engine/win32/"
