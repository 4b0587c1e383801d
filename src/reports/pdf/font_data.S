/* The two report faces, compiled in whole (paths given by the build). */
    .section .rodata
    .global vellano_font_book
    .type vellano_font_book, @object
    .balign 16
vellano_font_book:
    .incbin VELLANO_FONT_BOOK
    .global vellano_font_book_end
vellano_font_book_end:
    .byte 0
    .size vellano_font_book, vellano_font_book_end - vellano_font_book

    .global vellano_font_bold
    .type vellano_font_bold, @object
    .balign 16
vellano_font_bold:
    .incbin VELLANO_FONT_BOLD
    .global vellano_font_bold_end
vellano_font_bold_end:
    .byte 0
    .size vellano_font_bold, vellano_font_bold_end - vellano_font_bold
    .section .note.GNU-stack,"",@progbits
