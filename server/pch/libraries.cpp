// The translation unit the precompiled header of libraries.h is made for.
