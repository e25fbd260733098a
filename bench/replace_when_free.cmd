@echo off
rem What a vendor might ship instead of an updater: retry until the old program can be renamed
rem (it cannot while the program runs), then copy the new one into its place and start it.
rem   replace_when_free.cmd MAIN NEW
:retry
ren "%~1" "%~nx1.old" >nul 2>&1
if errorlevel 1 (
  ping -n 2 127.0.0.1 >nul
  goto retry
)
copy /y "%~2" "%~1" >nul
del "%~1.old"
del "%~2"
start "" "%~1"
