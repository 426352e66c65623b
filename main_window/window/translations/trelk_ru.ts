<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>Window</name>
    <message>
        <source>No device type is configured for device %1.</source>
        <translation>Для устройства %1 не задан тип.</translation>
    </message>
    <message>
        <source>(no type)</source>
        <translation>(без типа)</translation>
    </message>
    <message>
        <source>%1 (in the script) is not connected</source>
        <translation>%1 (из скрипта) не подключён</translation>
    </message>
    <message>
        <source>instead: virtual, the application simulates this device</source>
        <translation>вместо него: virtual, приложение имитирует это устройство</translation>
    </message>
    <message>
        <source>instead: none, this device is not used</source>
        <translation>вместо него: none, это устройство не используется</translation>
    </message>
    <message>
        <source>%1 was unplugged</source>
        <translation>%1 отключён</translation>
    </message>
    <message>
        <source>same port as device %1: it will be written as none</source>
        <translation>тот же порт, что у устройства %1: будет записано none</translation>
    </message>
    <message>
        <source>Nothing chosen here could be kept: close the window.</source>
        <translation>Выбор здесь не может быть сохранён: закройте окно.</translation>
    </message>
    <message>
        <source>greyed out: nothing chosen here can be kept</source>
        <translation>недоступно: выбор здесь не может быть сохранён</translation>
    </message>
</context>
</TS>
