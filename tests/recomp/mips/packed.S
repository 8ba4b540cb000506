/* An executable section that carries a packed program (made by the test
   fixture), and optionally a second one. */
	.section .packed,FLAGS,@progbits
	.incbin PAYLOAD
#ifdef PAYLOAD2
	.section .packed2,"ax",@progbits
	.incbin PAYLOAD2
#endif
