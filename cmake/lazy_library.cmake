# qm_lazy_library(TARGET SONAME soname SYMBOLS file LIBRARY imported-target)
#
# Makes TARGET: what a component links instead of a shared library that only
# some commands need. On x86-64 Linux it holds a stub for every symbol listed
# in SYMBOLS (one a line, # for comments); the first call of any of them opens
# SONAME (src/core/base/lazy_library_linux.cpp) and every stub then jumps straight
# to the library, so a command that never calls it never loads it or its tree.
# A symbol missing from the list is an undefined reference at link time. The
# library's headers come from LIBRARY; elsewhere TARGET links LIBRARY itself.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  enable_language(ASM)
  add_library(qm_lazy_resolver STATIC ${PROJECT_SOURCE_DIR}/src/core/base/lazy_library_linux.cpp)
  target_link_libraries(qm_lazy_resolver PUBLIC ${CMAKE_DL_LIBS})
endif()

function(qm_lazy_library target)
  cmake_parse_arguments(L "" "SONAME;SYMBOLS;LIBRARY" "" ${ARGN})
  if(NOT TARGET qm_lazy_resolver)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${L_LIBRARY})
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${L_SYMBOLS})
  file(STRINGS ${L_SYMBOLS} symbols REGEX "^[^#]")
  string(MAKE_C_IDENTIFIER ${target} id)
  list(LENGTH symbols count)
  set(stubs "")
  set(slots "")
  set(names "")
  set(strings "")
  set(i 0)
  foreach(sym IN LISTS symbols)
    math(EXPR offset "${i} * 8")
    string(APPEND stubs
      "  .globl ${sym}\n  .type ${sym},@function\n${sym}:\n  jmp *${id}_slots+${offset}(%rip)\n"
      "${id}_r${i}:\n  movq $${i}, %r11\n  jmp ${id}_resolve\n")
    string(APPEND slots "  .quad ${id}_r${i}\n")
    string(APPEND names "  .quad ${id}_n${i}\n")
    string(APPEND strings "${id}_n${i}:\n  .asciz \"${sym}\"\n")
    math(EXPR i "${i} + 1")
  endforeach()
  # The resolver keeps every register a call may pass arguments in (and %al,
  # the vector count of a variadic call), asks for the library, and jumps on.
  set(asm "  .text
${stubs}
${id}_resolve:
  pushq %rbp
  movq %rsp, %rbp
  subq $192, %rsp
  andq $-16, %rsp
  movq %rdi, 0(%rsp)
  movq %rsi, 8(%rsp)
  movq %rdx, 16(%rsp)
  movq %rcx, 24(%rsp)
  movq %r8, 32(%rsp)
  movq %r9, 40(%rsp)
  movq %rax, 48(%rsp)
  movdqu %xmm0, 64(%rsp)
  movdqu %xmm1, 80(%rsp)
  movdqu %xmm2, 96(%rsp)
  movdqu %xmm3, 112(%rsp)
  movdqu %xmm4, 128(%rsp)
  movdqu %xmm5, 144(%rsp)
  movdqu %xmm6, 160(%rsp)
  movdqu %xmm7, 176(%rsp)
  leaq ${id}_library(%rip), %rdi
  movq %r11, %rsi
  call qm_lazy_resolve@PLT
  movq %rax, %r11
  movq 0(%rsp), %rdi
  movq 8(%rsp), %rsi
  movq 16(%rsp), %rdx
  movq 24(%rsp), %rcx
  movq 32(%rsp), %r8
  movq 40(%rsp), %r9
  movq 48(%rsp), %rax
  movdqu 64(%rsp), %xmm0
  movdqu 80(%rsp), %xmm1
  movdqu 96(%rsp), %xmm2
  movdqu 112(%rsp), %xmm3
  movdqu 128(%rsp), %xmm4
  movdqu 144(%rsp), %xmm5
  movdqu 160(%rsp), %xmm6
  movdqu 176(%rsp), %xmm7
  leave
  jmp *%r11

  .data
  .balign 8
${id}_library:
  .quad ${id}_soname
  .quad ${count}
  .quad ${id}_slots
  .quad ${id}_names
${id}_slots:
${slots}${id}_names:
${names}
  .section .rodata
${id}_soname:
  .asciz \"${L_SONAME}\"
${strings}
  .section .note.GNU-stack,\"\",@progbits
")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/gen/${id}.S)
  # Written only when it changes, so that a configure rebuilds nothing.
  file(WRITE ${file}.new "${asm}")
  configure_file(${file}.new ${file} COPYONLY)
  add_library(${target} STATIC ${file})
  target_link_libraries(${target} PUBLIC qm_lazy_resolver ${CMAKE_DL_LIBS})
  get_target_property(includes ${L_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${target} SYSTEM INTERFACE ${includes})
  endif()
  get_target_property(options ${L_LIBRARY} INTERFACE_COMPILE_OPTIONS)
  if(options)
    target_compile_options(${target} INTERFACE ${options})
  endif()
endfunction()
