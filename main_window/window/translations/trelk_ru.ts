<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>FactWords</name>
    <message>
        <source>%1 does not exist in the lab folder %2</source>
        <translation>Файла %1 нет в папке лаборатории %2</translation>
    </message>
    <message>
        <source>%1 sets no USB ids (vid and pid in [Global]), so this type is looked for on the serial ports without USB ids, such as built-in ones; this is not an error</source>
        <translation>В %1 не заданы USB-идентификаторы (vid и pid в [Global]), поэтому устройства этого типа ищутся на последовательных портах без USB-идентификаторов, например встроенных; это не ошибка</translation>
    </message>
    <message>
        <source>vid in [Global] of %1 is not a hexadecimal USB id such as 0x2fe3: only ports without that id match until it is one</source>
        <translation>vid в [Global] файла %1 — не шестнадцатеричный USB-идентификатор вида 0x2fe3: пока это так, подходят только порты без этого идентификатора</translation>
    </message>
    <message>
        <source>pid in [Global] of %1 is not a hexadecimal USB id such as 0x0100: only ports without that id match until it is one</source>
        <translation>pid в [Global] файла %1 — не шестнадцатеричный USB-идентификатор вида 0x0100: пока это так, подходят только порты без этого идентификатора</translation>
    </message>
    <message>
        <source>%1 has no vid in [Global]: add the device&apos;s USB vendor id in hexadecimal, such as 0x2fe3</source>
        <translation>В [Global] файла %1 нет vid: добавьте шестнадцатеричный USB-идентификатор производителя устройства, например 0x2fe3</translation>
    </message>
    <message>
        <source>%1 has no pid in [Global]: add the device&apos;s USB product id in hexadecimal, such as 0x0100</source>
        <translation>В [Global] файла %1 нет pid: добавьте шестнадцатеричный USB-идентификатор изделия, например 0x0100</translation>
    </message>
    <message>
        <source>Permission denied on %1</source>
        <translation>Нет прав на доступ к %1</translation>
    </message>
    <message>
        <source>The user %2 is not in the group %3 that owns %1: join it (sudo usermod -a -G %3 %2), then log in again</source>
        <translation>Пользователь %2 не состоит в группе %3, которой принадлежит %1: вступите в неё (sudo usermod -a -G %3 %2) и войдите в систему заново</translation>
    </message>
    <message>
        <source>%1 belongs to the group %2 with mode %3, which lets no group open it: a udev rule must give it to a group of the user</source>
        <translation>%1 принадлежит группе %2 с правами %3, при которых его не может открыть ни одна группа: правило udev должно отдать его группе пользователя</translation>
    </message>
    <message>
        <source>Cannot open %1: %2</source>
        <translation>Не удаётся открыть %1: %2</translation>
    </message>
    <message>
        <source>No serial port without USB ids</source>
        <translation>Нет последовательного порта без USB-идентификаторов</translation>
    </message>
    <message>
        <source>No serial port with USB ids %1</source>
        <translation>Нет последовательного порта с USB-идентификаторами %1</translation>
    </message>
    <message>
        <source>%1 rejected: %2 does not exist in the lab folder</source>
        <translation>%1 отклонён: файла %2 нет в папке лаборатории</translation>
    </message>
    <message>
        <source>%1 rejected: %2 has no Name in [Global]: add the controller name its devices report</source>
        <translation>%1 отклонён: в [Global] файла %2 нет Name: добавьте имя контроллера, которое сообщают устройства этого типа</translation>
    </message>
    <message>
        <source>%1 rejected: %2 has no section [%3] for the installed device library %3: add one that lists the firmware versions that work with it</source>
        <translation>%1 отклонён: в %2 нет раздела [%3] для установленной библиотеки устройств %3: добавьте раздел с версиями прошивки, которые с ней работают</translation>
    </message>
    <message>
        <source>%1 rejected: the device library cannot open the device on it: it may be switched off, or in use by another program</source>
        <translation>%1 отклонён: библиотека устройств не может открыть устройство на нём: возможно, оно выключено или занято другой программой</translation>
    </message>
    <message>
        <source>%1 rejected: the device on it does not report its controller name and firmware, while %2 expects %3 (Name in [Global])</source>
        <translation>%1 отклонён: устройство на нём не сообщает имя контроллера и прошивку, а %2 ожидает %3 (Name в [Global])</translation>
    </message>
    <message>
        <source>%1 rejected: the device on it reports %2, while %3 expects %4 (Name in [Global])</source>
        <translation>%1 отклонён: устройство на нём сообщает %2, а %3 ожидает %4 (Name в [Global])</translation>
    </message>
    <message>
        <source>%1 rejected: the device on it reports no controller name, while %2 expects %3 (Name in [Global])</source>
        <translation>%1 отклонён: устройство на нём не сообщает имени контроллера, а %2 ожидает %3 (Name в [Global])</translation>
    </message>
    <message>
        <source>%1 rejected: the device library does not tell its version</source>
        <translation>%1 отклонён: библиотека устройств не сообщает свою версию</translation>
    </message>
    <message>
        <source>%1 rejected: the device library cannot close the device on it</source>
        <translation>%1 отклонён: библиотека устройств не может закрыть устройство на нём</translation>
    </message>
    <message>
        <source>%1 rejected: the verified opening failed without a message</source>
        <translation>%1 отклонён: проверка при открытии не удалась без сообщения</translation>
    </message>
    <message>
        <source>%1 rejected: The device library cannot open %2</source>
        <translation>%1 отклонён: библиотека устройств не может открыть %2</translation>
    </message>
    <message>
        <source>%1 rejected: The device library cannot close %2</source>
        <translation>%1 отклонён: библиотека устройств не может закрыть %2</translation>
    </message>
    <message>
        <source>%1 rejected: %2</source>
        <translation>%1 отклонён: %2</translation>
    </message>
    <message>
        <source>The search failed without a message.</source>
        <translation>Поиск прервался без сообщения.</translation>
    </message>
    <message>
        <source>The search failed without a message at %1, testing whether it opens.</source>
        <translation>Поиск прервался без сообщения на %1, при проверке, открывается ли он.</translation>
    </message>
    <message>
        <source>The search failed without a message at %1, comparing its USB ids.</source>
        <translation>Поиск прервался без сообщения на %1, при сравнении его USB-идентификаторов.</translation>
    </message>
    <message>
        <source>The search failed without a message at %1, opening it through the device library.</source>
        <translation>Поиск прервался без сообщения на %1, при открытии через библиотеку устройств.</translation>
    </message>
    <message>
        <source>device serial number %1</source>
        <translation>серийный номер устройства %1</translation>
    </message>
    <message>
        <source>product %1</source>
        <translation>изделие %1</translation>
    </message>
    <message>
        <source>serial number %1</source>
        <translation>серийный номер %1</translation>
    </message>
    <message>
        <source>firmware %1 is not listed under [%2] in %3; the device is still used</source>
        <translation>прошивки %1 нет в разделе [%2] файла %3; устройство всё равно используется</translation>
    </message>
    <message>
        <source>Cannot write %1: the file is read-only</source>
        <translation>Не удаётся записать %1: файл только для чтения</translation>
    </message>
    <message>
        <source>%1 = %2 in launch.ini: did you mean %3?</source>
        <translation>%1 = %2 в launch.ini: может быть, имелось в виду %3?</translation>
    </message>
    <message>
        <source>the type %1 in launch.ini: did you mean %2?</source>
        <translation>тип %1 в launch.ini: может быть, имелось в виду %2?</translation>
    </message>
    <message>
        <source>%1 = %2 in launch.ini: correct it, or add %3</source>
        <translation>%1 = %2 в launch.ini: исправьте тип или добавьте %3</translation>
    </message>
    <message>
        <source>the type %1 in launch.ini: correct it, or add %2</source>
        <translation>тип %1 в launch.ini: исправьте его или добавьте %2</translation>
    </message>
    <message>
        <source>Cannot write %1: the file is read-only: make it writable (chmod u+w %2) and run the launcher again</source>
        <translation>Не удаётся записать %1: файл только для чтения: разрешите запись в него (chmod u+w %2) и запустите программу снова</translation>
    </message>
    <message>
        <source>Cannot write %1: the file is read-only: untick Read-only in its Properties (or run attrib -r &quot;%2&quot;) and run the launcher again</source>
        <translation>Не удаётся записать %1: файл только для чтения: снимите флажок «Только чтение» в его свойствах (или выполните attrib -r &quot;%2&quot;) и запустите программу снова</translation>
    </message>
    <message>
        <source>a device without serial number</source>
        <translation>устройство без серийного номера</translation>
    </message>
    <message>
        <source>USB serial %1</source>
        <translation>USB-серийный номер %1</translation>
    </message>
    <message>
        <source>its device, %1, is on none of the ports found</source>
        <translation>его устройство, %1, не найдено ни на одном из портов</translation>
    </message>
    <message>
        <source>%1 (in the script) is %2, not the one it was given, %3</source>
        <translation>на %1 (в скрипте) — %2, а не заданное ему устройство, %3</translation>
    </message>
    <message>
        <source>%1 holds the %2, %3</source>
        <translation>на %1 подключено устройство %2, %3</translation>
    </message>
    <message>
        <source>%1 in %2, line %3: did you mean %4?</source>
        <translation>%1 в %2, строка %3: может быть, имелось в виду %4?</translation>
    </message>
    <message>
        <source>%1 has no %3 in its [%2] section: nothing is written until it is there (%3 = 0 for a lab without devices)</source>
        <translation>в %1 нет %3 в разделе [%2]: ничего не записывается, пока его там нет (%3 = 0 для лаборатории без устройств)</translation>
    </message>
    <message>
        <source>%1 has no [%2] section: nothing is written until it is there</source>
        <translation>в %1 нет раздела [%2]: ничего не записывается, пока его там нет</translation>
    </message>
</context>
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
    <message>
        <source>device %1</source>
        <translation>устройство %1</translation>
    </message>
    <message>
        <source>%1 (in the script): %2</source>
        <translation>%1 (в скрипте): %2</translation>
    </message>
</context>
</TS>
